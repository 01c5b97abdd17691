// Ingest runs with a real SFTP server as one destination: the card read once and
// fanned out from its landed copy, or, without a folder destination, through the
// job's spool.

#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/ingest/ingest_reverify.h"
#include "app/services/transport/sftp/sftp_transport.h"
#include "app/services/transport/webdav/webdav_transport.h"

#include "../transport/sftp/sshd_fixture.h"
#include "../transport/http_destination_util.h"
#include "../transport/transport_env.h"
#include "ingest_test_support.h"
#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::ingest;
using test::runSync;
using test::Sshd;

namespace {

// The SFTP transport, with the local file of every upload noted.
class NotingTransport : public Transport {
public:
    // The base class is initialised before the members, so inner->target() is read while `inner`
    // still owns the transport, and only then is it moved into m_inner. `uploads` is borrowed and
    // has to stay alive while uploads run through this object.
    NotingTransport(std::unique_ptr<Transport> inner, QStringList *uploads)
        : Transport(inner->target()), m_inner(std::move(inner)), m_uploads(uploads) {}
    QCoro::Task<Result<void>> connect() override { return m_inner->connect(); }
    QCoro::Task<Result<QString>> test() override { return m_inner->test(); }
    QCoro::Task<bool> exists(QString path) override { return m_inner->exists(std::move(path)); }
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override {
        // Noted before the request is moved away, and once per call: a second upload of the same
        // file adds a second entry. Tests that compare the list's size with the number of files
        // therefore also fail when an upload is repeated.
        m_uploads->append(request.file);
        return m_inner->upload(std::move(request), std::move(onProgress));
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override {
        return m_inner->verify(std::move(path), std::move(remote), std::move(input));
    }
    QCoro::Task<> close() override { return m_inner->close(); }

private:
    std::unique_ptr<Transport> m_inner;
    QStringList *m_uploads;
};

// Gives each test a fresh temporary folder, database and spool path, plus a folder of its own on
// the server. The engine works with real transports; only those that go to a server are wrapped,
// so m_uploads shows which local file fed each upload.
class IngestSftpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp at once, leaving the pointers null and m_unique empty.
        // GoogleTest still calls TearDown after it, which is why the cleanup there tests m_unique
        // first.
        if (const QString why = Sshd::skipReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(m_tmp.isValid());
        // A random 64-bit number in base 36 behind a letter. It names this test's folder on the
        // SFTP server and on the WebDAV server alike, keeping it apart from other runs that use
        // the same roots.
        m_unique = QStringLiteral("t%1").arg(QRandomGenerator::global()->generate64(), 0, 36);
        Sshd::makeRemoteFolder(m_unique);
        m_db = std::make_unique<AppDatabase>(m_tmp.filePath("murnavelle.db"), &m_clock);
        m_store = std::make_unique<SqliteIngestStore>(*m_db, m_clock);
        // Only the path is built here and nothing creates the folder, so a test can tell from its
        // existence whether the engine used a spool at all.
        m_spoolRoot = m_tmp.filePath("cache/spool");
        SftpOptions options;
        options.knownHostsFile = m_tmp.filePath("known_hosts");
        // The engine keeps this factory after SetUp has returned, so the local `options` is
        // captured by value. The known hosts file it names lies in the temporary folder, so no
        // test sees host keys accepted by another.
        m_engine = std::make_unique<IngestEngine>(
            *m_store,
            [this, options](const DestinationPlan &plan) -> std::unique_ptr<Transport> {
                // Folder destinations get the engine's own transport without the wrapper, which
                // keeps local copies out of m_uploads. The lines below dereference target(), so
                // they rely on folder plans having left here.
                if (plan.folder())
                    return IngestEngine::defaultTransport(plan);
                if (plan.target()->kind() == TargetKind::webdav)
                    return std::make_unique<NotingTransport>(std::make_unique<WebdavTransport>(*plan.target()),
                                                             &m_uploads);
                return std::make_unique<NotingTransport>(std::make_unique<SftpTransport>(*plan.target(), options),
                                                         &m_uploads);
            },
            [root = m_spoolRoot] { return root; }, m_clock);
        // Two zero delays, so a retry is not held up; nothing in these tests moves m_clock
        // forward.
        m_engine->retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    }
    void TearDown() override {
        // Both checks guard the recursive delete. With an empty m_unique the path would end at the
        // server's root and everything in it would be removed; with an empty root it would start
        // at the top of the local file system.
        if (!m_unique.isEmpty() && !Sshd::root().isEmpty())
            QDir(Sshd::root() + QLatin1Char('/') + m_unique).removeRecursively();
        // The same guard for the WebDAV side. Most tests never create this folder, and removing a
        // folder that does not exist does no harm.
        if (!m_unique.isEmpty() && !test::fixtureDir("sabredav").isEmpty())
            QDir(davRoot()).removeRecursively();
    }

    // The destination path starts at serverRoot(), the form given to the transport. The tests
    // read, change and delete the same folder through Sshd::root(), its path on the local disk, so
    // the two must not be swapped.
    DestinationPlan sftpPlan() const {
        return DestinationPlan::forTarget(Sshd::target(Sshd::serverRoot() + QLatin1Char('/') + m_unique, Sshd::password()), QString(),
                                          false);
    }

    static QString davValue(const char *key) { return test::fixtureValue("sabredav", QString::fromLatin1(key)); }
    // Where the WebDAV server's files lie on disk: the base path "/" + m_unique in davPlan()
    // corresponds to root/ + m_unique inside the fixture's folder.
    QString davRoot() const { return test::fixtureDir("sabredav") + QStringLiteral("/root/") + m_unique; }
    DestinationPlan davPlan() const {
        const TransferTarget target = TransferTarget(QStringLiteral("dav-test"))
                                          .copyWith({.name = QStringLiteral("dav"),
                                                     .kind = TargetKind::webdav,
                                                     .host = QStringLiteral("127.0.0.1"),
                                                     .port = davValue("port").toInt(),
                                                     .username = davValue("user"),
                                                     .password = davValue("password"),
                                                     .basePath = QStringLiteral("/") + m_unique,
                                                     .useTls = false});
        return DestinationPlan::forTarget(target, QString(), false);
    }

    // Text for a failed expectation: the first failure of each lane that has one, joined as in
    // "nas: timeout; dav: refused". It is empty when no lane failed.
    static std::string failuresOf(const IngestProgress &p) {
        QStringList out;
        for (const LaneProgress &lane : p.lanes) {
            if (!lane.failures.isEmpty())
                out << lane.name + QStringLiteral(": ") + lane.failures.first().second;
        }
        return out.join(QStringLiteral("; ")).toStdString();
    }

    IngestProgress run(std::shared_ptr<ExplorerBackend> backend, QList<IngestFile> files,
                       QList<DestinationPlan> plans) {
        IngestStartOptions o;
        o.conflict = ConflictRule::rename;
        o.destinations = std::move(plans);
        o.files = std::move(files);
        // A fixed id, because the tests load the saved job by it and expect the spool folder to
        // carry the same name. Each test has its own database and spool root, so the jobs do not
        // meet.
        o.jobId = QStringLiteral("sftp-job");
        // Copies keep their relative path below each destination, which digestsUnder() relies on
        // when it looks for the same f.path under the card and under every copy.
        o.keepStructure = true;
        o.sourceName = QStringLiteral("CARD");
        o.sourceKey = QStringLiteral("volume:test");
        o.verify = true;
        return runSync(m_engine->start(std::move(backend), CancelToken::create(), std::move(o)),
                       std::chrono::minutes(5));
    }

    // The digests of `files` under `root`, in order.
    static QStringList digestsUnder(const QString &root, const QList<IngestFile> &files) {
        QStringList paths;
        for (const IngestFile &f : files)
            paths << root + QLatin1Char('/') + f.path;
        return test::b3sums(paths);
    }

    QTemporaryDir m_tmp;
    QString m_unique;
    // The clock, database, store and engine are declared in the order SetUp builds them on one
    // another. Members are destroyed in reverse, so the engine goes before the store and database
    // it works with.
    test::FakeClock m_clock;
    std::unique_ptr<AppDatabase> m_db;
    std::unique_ptr<SqliteIngestStore> m_store;
    std::unique_ptr<IngestEngine> m_engine;
    QString m_spoolRoot;
    QStringList m_uploads;
};

// 200 files of 0 B to 20 MiB read once, to two folders and the server; every copy
// checked and listed, no spool.
TEST_F(IngestSftpTest, ReadsOnceToTwoFoldersAndTheServer) {
    const QList<IngestFile> files = test::makeCard(m_tmp.filePath("card"), 200, 20 * 1024 * 1024 / 8, 20 * 1024 * 1024);
    auto backend = std::make_shared<test::CountingBackend>(m_tmp.filePath("card"));
    const QString a = m_tmp.filePath("a");
    const QString b = m_tmp.filePath("b");
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(a, QString()),
                                       DestinationPlan::forFolder(b, QString(), 1), sftpPlan()};
    const IngestProgress p = run(backend, files, plans);

    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.failed(), 0);
    EXPECT_TRUE(p.safeToFormat);
    // Three destinations must cost one read of the card per file. A file that was never read gives
    // 0 here and fails as well.
    for (const IngestFile &f : files)
        EXPECT_EQ(backend->reads.value(f.path), 1) << f.path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_spoolRoot));
    const QStringList source = digestsUnder(m_tmp.filePath("card"), files);
    EXPECT_EQ(digestsUnder(a, files), source);
    EXPECT_EQ(digestsUnder(b, files), source);
    EXPECT_EQ(digestsUnder(Sshd::root() + QLatin1Char('/') + m_unique, files), source);
    EXPECT_EQ(test::b3sumCheck(a), 0);
    EXPECT_EQ(test::b3sumCheck(b), 0);
    // Every upload must come from the copy that landed in the first folder, not from the card or
    // from b. An empty list would pass this loop, but the digests of the server's folder above
    // already prove that the files arrived.
    for (const QString &from : m_uploads)
        EXPECT_TRUE(from.startsWith(a + QLatin1Char('/'))) << from.toStdString();
    const std::optional<SavedIngest> saved = runSync(m_store->load(QStringLiteral("sftp-job")));
    ASSERT_TRUE(saved);
    for (const IngestItemRecord &item : saved->items) {
        EXPECT_EQ(item.state, ItemState::done) << item.error.value_or(QString()).toStdString();
        EXPECT_EQ(item.verification, VerifyMethod::blake3);
    }
}

// With the server as the only destination every file goes through the job's spool
// and leaves it when its copy is checked.
TEST_F(IngestSftpTest, WithoutAFolderTheSpoolFeedsTheServer) {
    const QList<IngestFile> files = test::makeCard(m_tmp.filePath("card"), 30, 2 * 1024 * 1024);
    auto backend = std::make_shared<test::CountingBackend>(m_tmp.filePath("card"));
    const IngestProgress p = run(backend, files, {sftpPlan()});

    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.failed(), 0);
    EXPECT_TRUE(p.safeToFormat);
    // Exactly one upload per file. This stops the test early, before the two lists are compared
    // entry by entry.
    ASSERT_EQ(m_uploads.size(), files.size());
    const QString spool = m_spoolRoot + QStringLiteral("/sftp-job/");
    QStringList expected;
    // A spool file is named by its index in the job and its plain name, so the third file, if
    // called X.MOV, is expected as 2_X.MOV. The index keeps equal names from different card
    // folders apart.
    for (int i = 0; i < files.size(); ++i)
        expected << spool + QStringLiteral("%1_%2").arg(i).arg(files[i].name);
    QStringList uploads = m_uploads;
    // The order of uploads is not part of the expectation, so both lists are sorted. The indexes
    // are not padded and 10_ sorts before 2_, which does not matter as long as both sides are
    // sorted alike.
    uploads.sort();
    expected.sort();
    EXPECT_EQ(uploads, expected);
    EXPECT_FALSE(QFileInfo::exists(spool)) << "the job's spool is gone";
    EXPECT_EQ(digestsUnder(Sshd::root() + QLatin1Char('/') + m_unique, files),
              digestsUnder(m_tmp.filePath("card"), files));
}

// SFTP and WebDAV without a folder: one spool copy per file feeds both servers and
// goes when the later of the two has it.
TEST_F(IngestSftpTest, TheSpoolFeedsSftpAndWebdav) {
    MV_REQUIRE_FIXTURE("sabredav");
    test::TransportEnv::get();
    const QList<IngestFile> files = test::makeCard(m_tmp.filePath("card"), 40, 3 * 1024 * 1024);
    auto backend = std::make_shared<test::CountingBackend>(m_tmp.filePath("card"));
    const IngestProgress p = run(backend, files, {sftpPlan(), davPlan()});

    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.failed(), 0) << failuresOf(p);
    EXPECT_TRUE(p.safeToFormat);
    for (const IngestFile &f : files)
        EXPECT_EQ(backend->reads.value(f.path), 1) << f.path.toStdString();
    // One upload per file and server, so 80 for the 40 files. Together with the single read
    // checked above, this shows that both servers were fed from one spool copy.
    ASSERT_EQ(m_uploads.size(), 2 * files.size());
    const QString spool = m_spoolRoot + QStringLiteral("/sftp-job/");
    for (const QString &from : m_uploads)
        EXPECT_TRUE(from.startsWith(spool)) << from.toStdString();
    EXPECT_FALSE(QFileInfo::exists(spool));
    const QStringList source = digestsUnder(m_tmp.filePath("card"), files);
    EXPECT_EQ(digestsUnder(Sshd::root() + QLatin1Char('/') + m_unique, files), source);
    EXPECT_EQ(digestsUnder(davRoot(), files), source);
}

} // namespace

namespace {

// Changes one byte and leaves the size of a non-empty file as it was, so only a check of the
// content can notice. A failed ASSERT returns from this helper alone; the calling test goes on.
void flipMiddleByte(const QString &path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << path.toStdString();
    const qint64 at = f.size() / 2;
    f.seek(at);
    char c = 0;
    f.getChar(&c);
    // getChar() moved the position on by one. Without seeking back, the changed value would
    // overwrite the following byte instead.
    f.seek(at);
    // XOR with a nonzero constant always gives a different byte, whatever was there before.
    f.putChar(char(c ^ 0x5a));
}

// A loopback port where nothing listens.
int closedPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 1;
    // Listening without naming a port lets the system choose a free one. The number has to be read
    // before close(), after which serverPort() returns 0.
    const int port = server.serverPort();
    server.close();
    return port;
}

} // namespace

// Re-verification reads every copy back: per destination one deleted, one changed,
// one kept. With the server unreachable its copies stay unchecked and unchanged
// while the folder's are still checked.
TEST_F(IngestSftpTest, ReverifyReadsCopiesBackFromTheServer) {
    const QList<IngestFile> files = test::makeCard(m_tmp.filePath("card"), 3, 256 * 1024);
    auto backend = std::make_shared<test::CountingBackend>(m_tmp.filePath("card"));
    const QString a = m_tmp.filePath("a");
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(a, QString()), sftpPlan()};
    ASSERT_EQ(run(backend, files, plans).failed(), 0);
    const QString server = Sshd::root() + QLatin1Char('/') + m_unique + QLatin1Char('/');
    // In the folder, file 0 is now missing, file 1 changed and file 2 intact; on the server, file
    // 0 is intact, file 1 changed and file 2 missing. That makes four problems and two good copies
    // out of six.
    ASSERT_TRUE(QFile::remove(a + "/" + files[0].path));
    flipMiddleByte(a + "/" + files[1].path);
    flipMiddleByte(server + files[1].path);
    ASSERT_TRUE(QFile::remove(server + files[2].path));

    QList<std::pair<int, int>> progress;
    // Loads the job anew on each call, so the second pass starts from the states the first one
    // saved. It uses the engine's transport factory and so connects with the same SFTP options as
    // the ingest did.
    const auto reverify = [&](QList<DestinationPlan> with) {
        progress.clear();
        const std::optional<SavedIngest> saved = runSync(m_store->load(QStringLiteral("sftp-job")));
        return runSync(reverifyJob(*saved, std::move(with), *m_store,
                                   [&](int done, int total) { progress.append({done, total}); },
                                   m_engine->transportFactory(), m_clock),
                       std::chrono::minutes(2));
    };
    const ReverifyResult r = reverify(plans);
    const QString changed = QStringLiteral("Changed since it was copied (blake3 differs)");
    const QString nas = plans[1].target()->name();
    // The order counts, since whole lists are compared: by file first, then by destination in the
    // order of the plans. A folder is reported by its path, a server by its target's name.
    EXPECT_EQ(r.problems, (QList<ReportFailure>{{files[0].name, a, "Missing"},
                                                {files[1].name, a, changed},
                                                {files[1].name, nas, changed},
                                                {files[2].name, nas, "Missing"}}));
    EXPECT_EQ(r.ok, 2);
    EXPECT_EQ(r.unchecked, 0);
    // Three files at two destinations make six steps; missing and changed copies count towards
    // progress too.
    EXPECT_EQ(progress.last(), std::make_pair(6, 6));

    // The server unreachable: only copies still good are checked (one per destination).
    const std::optional<SavedIngest> before = runSync(m_store->load(QStringLiteral("sftp-job")));
    // Only the port differs from plans[1], so the saved copies are still matched to this
    // destination, as the one unchecked copy expected below shows.
    const TransferTarget offline = plans[1].target()->copyWith({.port = closedPort()});
    const ReverifyResult off = reverify({plans[0], DestinationPlan::forTarget(offline, QString(), false)});
    // The four copies with problems are passed over this time. What remains is file 0 on the
    // server, which cannot be reached, and file 2 in the folder, which is read and found good.
    EXPECT_EQ(off.unchecked, 1);
    EXPECT_EQ(off.checked, 1) << "the folder's copy is still checked";
    EXPECT_EQ(off.ok, 1);
    const std::optional<SavedIngest> after = runSync(m_store->load(QStringLiteral("sftp-job")));
    // `before` was loaded after the first pass, so it already holds that pass's findings. An
    // unreachable server must not turn a good copy into a missing one, nor clear a problem found
    // earlier.
    for (int i = 0; i < files.size(); ++i)
        EXPECT_EQ(after->items.value({i, plans[1].id()}), before->items.value({i, plans[1].id()}));
}
