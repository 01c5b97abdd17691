// Ingest runs to the real SFTP (sshd) and FTP (vsftpd) servers whose uploads are
// cut or refused: a copy cut short never stands under a final name, and a copy
// another job placed is never replaced.

#include "app/core/no_replace.h"
#include "app/data/db/app_database.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/transport/ftp/ftp_transport.h"
#include "app/services/transport/sftp/sftp_transport.h"

#include "../transport/sftp/sshd_fixture.h"
#include "../transport/test_files.h"
#include "ingest_test_support.h"
#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/fake_clock.h"
#include "mv_test/fixture.h"
#include "mv_test/tcp_relay.h"

#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mv;
using namespace mv::ingest;
using test::runSync;
using test::Sshd;

namespace {

constexpr qint64 kFileSize = 16 * 1024 * 1024;

// The real transport of a server. Through `relay` (SFTP), an upload whose path
// `cutting` names has the network frozen under it once a quarter of the file is
// acknowledged, and its connection closed: the server keeps what had arrived. After
// an upload fails, `onFailure` runs.
class CuttingTransport : public Transport {
public:
    CuttingTransport(std::unique_ptr<Transport> inner, test::TcpRelay *relay, std::function<bool(const QString &)> cutting,
                     std::function<void(const QString &)> onFailure)
        : Transport(inner->target()), m_inner(std::move(inner)), m_relay(relay), m_cutting(std::move(cutting)),
          m_onFailure(std::move(onFailure)) {}
    QCoro::Task<Result<void>> connect() override {
        if (m_relay)
            m_relay->setFrozen(false);
        return m_inner->connect();
    }
    QCoro::Task<Result<QString>> test() override { return m_inner->test(); }
    QCoro::Task<bool> exists(QString path) override { return m_inner->exists(std::move(path)); }
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override {
        const QString path = request.path;
        QCoro::Task<Result<QString>> uploading = m_inner->upload(std::move(request), cutter(path, std::move(onProgress)));
        Result<QString> result = co_await std::move(uploading);
        if (result.isErr() && m_onFailure)
            m_onFailure(path);
        co_return result;
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override {
        return m_inner->verify(std::move(path), std::move(remote), std::move(input));
    }
    QCoro::Task<> abandon(QString token) override { return m_inner->abandon(std::move(token)); }
    QCoro::Task<> close() override { return m_inner->close(); }

private:
    ProgressCallback cutter(const QString &path, ProgressCallback onProgress) {
        if (!m_relay || !m_cutting || !m_cutting(path))
            return onProgress;
        auto done = std::make_shared<bool>(false);
        return [this, done, onProgress](qint64 sent, qint64 total) {
            if (onProgress)
                onProgress(sent, total);
            if (!*done && sent >= total / 4) {
                *done = true;
                m_relay->setFrozen(true);
                m_closings.push_back(m_inner->close());
            }
        };
    }

    std::unique_ptr<Transport> m_inner;
    test::TcpRelay *m_relay;
    std::function<bool(const QString &)> m_cutting;
    std::function<void(const QString &)> m_onFailure;
    std::vector<QCoro::Task<>> m_closings;
};

struct Server {
    const char *name;
    TargetKind kind;
};

class IngestRemoteNamesTest : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_unique = QStringLiteral("t%1").arg(QRandomGenerator::global()->generate64(), 0, 36);
        if (GetParam().kind == TargetKind::sftp) {
            if (const QString why = Sshd::skipReason(); !why.isEmpty())
                GTEST_SKIP() << why.toStdString();
            Sshd::makeRemoteFolder(m_unique);
            m_serverFolder = Sshd::root() + QLatin1Char('/') + m_unique;
            m_target = Sshd::target(Sshd::serverRoot() + QLatin1Char('/') + m_unique, Sshd::password());
            // 40 Mbit/s: the cut comes long before the end of a file.
            m_relay = std::make_unique<test::TcpRelay>(static_cast<std::uint16_t>(Sshd::port()),
                                                       test::TcpRelay::Options{.bitsPerSecond = 40e6});
            m_cutTarget = Sshd::target(Sshd::serverRoot() + QLatin1Char('/') + m_unique, Sshd::password(), {},
                                       m_relay->port());
        } else {
            const QString dir = test::fixtureDir("vsftpd");
            if (dir.isEmpty())
                GTEST_SKIP() << "run through ctest: the vsftpd fixture is not set";
            if (const QString skip = test::fixtureValue("vsftpd", QStringLiteral("skip")); !skip.isEmpty())
                GTEST_SKIP() << skip.toStdString();
            // Anonymous writes go below upload/, where the server makes the folders.
            m_serverFolder = dir + QStringLiteral("/root/upload/") + m_unique;
            m_target = TransferTarget(QStringLiteral("ftp-test"))
                           .copyWith({.name = QStringLiteral("Test FTP"),
                                      .kind = TargetKind::ftp,
                                      .host = QStringLiteral("127.0.0.1"),
                                      .port = test::fixtureValue("vsftpd", QStringLiteral("port")).toInt(),
                                      .username = QStringLiteral("anonymous"),
                                      .basePath = QStringLiteral("upload/") + m_unique,
                                      .passiveFtp = true});
            // The other FTP server's user "stall", whose stores stop being read after
            // 1 MiB, writes into the same served folder as its other users.
            const QString py = test::fixtureDir("pyftpdlib");
            if (py.isEmpty())
                GTEST_SKIP() << "run through ctest: the pyftpdlib fixture is not set";
            m_stallFolder = py + QStringLiteral("/root/") + m_unique;
            auto pyTarget = [&](const QString &user) {
                return TransferTarget(QStringLiteral("ftp-test"))
                    .copyWith({.name = QStringLiteral("Test FTP"),
                               .kind = TargetKind::ftp,
                               .host = QStringLiteral("127.0.0.1"),
                               .port = test::fixtureValue("pyftpdlib", QStringLiteral("plain_port")).toInt(),
                               .username = user,
                               .password = test::fixtureValue("pyftpdlib", QStringLiteral("password")),
                               .basePath = m_unique,
                               .passiveFtp = true});
            };
            m_cutTarget = pyTarget(QStringLiteral("stall"));
            m_stallResumeTarget = pyTarget(QStringLiteral("murnavelle"));
        }
        m_db = std::make_unique<AppDatabase>(m_tmp.filePath("murnavelle.db"), &m_clock);
        m_store = std::make_unique<SqliteIngestStore>(*m_db, m_clock);
        SftpOptions sftpOptions;
        sftpOptions.knownHostsFile = m_tmp.filePath("known_hosts");
        m_engine = std::make_unique<IngestEngine>(
            *m_store,
            [this, sftpOptions](const DestinationPlan &plan) -> std::unique_ptr<Transport> {
                std::unique_ptr<Transport> inner;
                if (plan.target()->kind() == TargetKind::sftp) {
                    inner = std::make_unique<SftpTransport>(*plan.target(), sftpOptions);
                } else {
                    // A stalled store fails after a short wait.
                    FtpTransport::Options ftpOptions;
                    ftpOptions.timeouts.stalled = std::chrono::seconds(2);
                    inner = std::make_unique<FtpTransport>(*plan.target(), ftpOptions);
                }
                test::TcpRelay *relay = plan.target()->port() == m_cutTarget.port() ? m_relay.get() : nullptr;
                return std::make_unique<CuttingTransport>(std::move(inner), relay, cutting, onFailure);
            },
            [root = m_tmp.filePath("spool")] { return root; }, m_clock);
        m_engine->retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    }
    void TearDown() override {
        for (const QString &folder : {m_serverFolder, m_stallFolder}) {
            if (!folder.isEmpty())
                QDir(folder).removeRecursively();
        }
    }

    static DestinationPlan plan(const TransferTarget &target) { return DestinationPlan::forTarget(target, QString(), false); }
    DestinationPlan plan() const { return plan(m_target); }

    // A card in `folder` with a file of kFileSize random bytes (from `seed` on) for
    // each name, under DCIM/100TEST.
    static QList<IngestFile> card(const QString &folder, const QStringList &names, quint32 seed) {
        QList<IngestFile> files;
        for (const QString &name : names) {
            IngestFile f;
            f.relDir = QStringLiteral("DCIM/100TEST");
            f.name = name;
            f.path = f.relDir + QLatin1Char('/') + name;
            f.size = kFileSize;
            f.modified = Timestamp::fromMs(1'700'000'000'000);
            test::writeRandomFile(folder + QLatin1Char('/') + f.path, kFileSize, seed++);
            files.append(f);
        }
        return files;
    }

    IngestStartOptions options(const QString &jobId, QList<IngestFile> files, std::optional<TransferTarget> target = {}) const {
        IngestStartOptions o;
        o.conflict = ConflictRule::rename;
        o.destinations = {plan(target.value_or(m_target))};
        o.files = std::move(files);
        o.jobId = jobId;
        o.keepStructure = true;
        o.sourceName = QStringLiteral("CARD");
        o.sourceKey = QStringLiteral("volume:") + jobId;
        o.verify = true;
        return o;
    }

    IngestProgress start(const QString &cardFolder, IngestStartOptions o, std::shared_ptr<CancelToken> token) {
        return runSync(m_engine->start(std::make_shared<test::CountingBackend>(cardFolder), std::move(token), std::move(o)),
                       std::chrono::minutes(5));
    }

    IngestProgress resume(const QString &jobId, const QString &cardFolder, std::optional<TransferTarget> target = {}) {
        const std::optional<SavedIngest> saved = runSync(m_store->load(jobId));
        EXPECT_TRUE(saved);
        if (!saved)
            return {};
        return runSync(m_engine->resume(*saved, std::make_shared<test::CountingBackend>(cardFolder),
                                        CancelToken::create(), {plan(target.value_or(m_target))}, {}),
                       std::chrono::minutes(5));
    }

    // Every file but partials in the destination's folder, sorted, with its digest.
    static QStringList treeIn(const QString &root) {
        QStringList out;
        const QString folder = root + QStringLiteral("/DCIM/100TEST");
        for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
            // A partial is no copy: only the names it becomes count.
            if (!name.endsWith(QLatin1String(durable::kPartialSuffix)))
                out << name + QLatin1Char(' ') + test::b3sum(folder + QLatin1Char('/') + name);
        }
        return out;
    }
    QStringList serverTree() const { return treeIn(m_serverFolder); }
    // The partials left in the destination's folder.
    static QStringList partialsIn(const QString &root) {
        return QDir(root + QStringLiteral("/DCIM/100TEST"))
            .entryList({QLatin1Char('*') + QLatin1String(durable::kPartialSuffix)}, QDir::Files | QDir::Hidden);
    }

    static QString line(const QString &name, const QString &file) { return name + QLatin1Char(' ') + test::b3sum(file); }

    QTemporaryDir m_tmp;
    QString m_unique;
    QString m_serverFolder;
    TransferTarget m_target{QStringLiteral("unset")};
    TransferTarget m_cutTarget{QStringLiteral("unset")};         // the same destination, cut under its uploads
    TransferTarget m_stallResumeTarget{QStringLiteral("unset")}; // FTP: the stalling server's folder, not stalled
    QString m_stallFolder;
    std::unique_ptr<test::TcpRelay> m_relay;
    test::FakeClock m_clock;
    std::unique_ptr<AppDatabase> m_db;
    std::unique_ptr<SqliteIngestStore> m_store;
    std::unique_ptr<IngestEngine> m_engine;
    std::function<bool(const QString &)> cutting;
    std::function<void(const QString &)> onFailure;
};

// Every upload of one file is cut short (SFTP: the network frozen and the
// connection closed; FTP: the server stops reading the store), so the run fails it;
// "Retry failed" then writes it whole under its own name, carrying on in the partial
// the cut upload left: nothing cut short stands under a final name, nothing " (2)"
// beside it, and no partial is left behind.
TEST_P(IngestRemoteNamesTest, AFileCutShortAndRetriedEndsWholeUnderItsName) {
    const QString cardFolder = m_tmp.filePath("card");
    // The stalling FTP user cuts every store; the SFTP cut is of one file.
    const bool ftp = GetParam().kind == TargetKind::ftp;
    const QStringList names = ftp ? QStringList{QStringLiteral("IMG_0001.JPG")}
                                  : QStringList{QStringLiteral("IMG_0001.JPG"), QStringLiteral("IMG_0002.JPG")};
    const QList<IngestFile> files = card(cardFolder, names, 1);
    cutting = [](const QString &path) { return path.endsWith(QLatin1String("IMG_0001.JPG")); };
    const IngestProgress first = start(cardFolder, options(QStringLiteral("cut-job"), files, m_cutTarget), CancelToken::create());
    ASSERT_TRUE(first.finished);
    EXPECT_EQ(first.failed(), 1);
    EXPECT_FALSE(first.safeToFormat);
    const QString served = ftp ? m_stallFolder : m_serverFolder;
    EXPECT_EQ(partialsIn(served).size(), 1) << "the cut upload's partial stays for the retry";

    cutting = {};
    const TransferTarget whole = ftp ? m_stallResumeTarget : m_target;
    const IngestProgress retried = resume(QStringLiteral("cut-job"), cardFolder, whole);
    EXPECT_TRUE(retried.finished);
    EXPECT_EQ(retried.failed(), 0);
    EXPECT_TRUE(retried.safeToFormat);
    QStringList expected;
    for (const IngestFile &f : files)
        expected << line(f.name, cardFolder + QLatin1Char('/') + f.path);
    EXPECT_EQ(treeIn(served), expected);
    EXPECT_EQ(partialsIn(served), QStringList());
}

// Job A's upload is refused at open after its token was kept, and A is stopped.
// Job B then places its own IMG_0001.JPG; A, resumed, takes a free name and B's
// copy stays as B wrote it.
TEST_P(IngestRemoteNamesTest, AResumedUploadNeverReplacesAnotherJobsCopy) {
    const QString cardA = m_tmp.filePath("cardA");
    const QString cardB = m_tmp.filePath("cardB");
    const QList<IngestFile> filesA = card(cardA, {QStringLiteral("IMG_0001.JPG")}, 10);
    const QList<IngestFile> filesB = card(cardB, {QStringLiteral("IMG_0001.JPG")}, 20);
    // The folder is there but the server's user may not write in it.
    const QString folder = m_serverFolder + QStringLiteral("/DCIM/100TEST");
    ASSERT_TRUE(QDir().mkpath(folder));
    if (GetParam().kind == TargetKind::sftp) {
        Sshd::giveToUser(m_serverFolder + QStringLiteral("/DCIM"));
        Sshd::giveToUser(folder);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(m_serverFolder + QStringLiteral("/DCIM")).constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);

    auto stopA = CancelToken::create();
    onFailure = [stopA](const QString &) { stopA->cancel(); };
    const IngestProgress stopped = start(cardA, options(QStringLiteral("job-a"), filesA), stopA);
    onFailure = {};
    const std::optional<SavedIngest> savedA = runSync(m_store->load(QStringLiteral("job-a")));
    ASSERT_TRUE(savedA);
    ASSERT_EQ(savedA->items.size(), 1);
    const IngestItemRecord held = savedA->items.cbegin().value();
    ASSERT_TRUE(held.resume) << "the token was kept before the refusal";
    ASSERT_EQ(held.writtenPath, QStringLiteral("DCIM/100TEST/IMG_0001.JPG"));
    EXPECT_FALSE(stopped.safeToFormat);

    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    const IngestProgress b = start(cardB, options(QStringLiteral("job-b"), filesB), CancelToken::create());
    ASSERT_TRUE(b.safeToFormat);

    const IngestProgress a = resume(QStringLiteral("job-a"), cardA);
    EXPECT_TRUE(a.finished);
    EXPECT_EQ(a.failed(), 0);
    EXPECT_TRUE(a.safeToFormat);
    EXPECT_EQ(serverTree(), (QStringList{line(QStringLiteral("IMG_0001 (2).JPG"), cardA + QLatin1Char('/') + filesA[0].path),
                                         line(QStringLiteral("IMG_0001.JPG"), cardB + QLatin1Char('/') + filesB[0].path)}));
}

INSTANTIATE_TEST_SUITE_P(Servers, IngestRemoteNamesTest,
                         ::testing::Values(Server{"sftp", TargetKind::sftp}, Server{"ftp", TargetKind::ftp}),
                         [](const ::testing::TestParamInfo<Server> &info) { return std::string(info.param.name); });

} // namespace
