// The FTP destination against pyftpdlib on loopback (plain and explicit TLS), with
// the server's command log to see what went over the wire.

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/no_replace.h"
#include "app/services/transport/ftp/ftp_transport.h"

#include "../test_files.h"
#include "ftp_servers.h"
#include "mv_test/async.h"

#include <QDir>
#include <QRegularExpression>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using namespace mv;
using namespace mv::test;

namespace {

// Keeps the full arguments, partial names included, so the resume test can tell which partial was
// written and by which command. The order is that of the log.
QStringList stores(const QStringList &commands) {
    QStringList out;
    for (const QString &c : commands) {
        if (c.startsWith(QLatin1String("STOR ")) || c.startsWith(QLatin1String("APPE ")))
            out << c;
    }
    return out;
}

// The walk and the stores, each store's partial named by its copy's name
// ("STOR a.jpg" for "STOR a.jpg.<16 hex>.murnavelle-partial"), with the renames.
QStringList walkAndStores(const QStringList &commands) {
    // Anchored at the end, so a name without the suffix stays as it is. Removing it is what lets
    // tests expect fixed text, as the 16 hex digits can't be known beforehand.
    static const QRegularExpression partial(QStringLiteral("\\.[0-9a-f]{16}\\.murnavelle-partial$"));
    QStringList out;
    for (const QString &c : commands) {
        if (c.startsWith(QLatin1String("CWD ")) || c.startsWith(QLatin1String("MKD ")) ||
            c.startsWith(QLatin1String("STOR ")) || c.startsWith(QLatin1String("APPE ")))
            out << QString(c).remove(partial);
    }
    return out;
}

// An empty prefix would match whatever command comes first, which is why Logins treats its empty
// entries separately.
bool anyStartsWith(const QStringList &commands, const QString &prefix) {
    for (const QString &c : commands) {
        if (c.startsWith(prefix))
            return true;
    }
    return false;
}

// The digest is only a well-formed filler and the size is arbitrary. It serves calls that have to
// end before anything is compared: a refused path or a closed connection.
VerifyInput sizeOnlyInput() {
    return VerifyInput{Blake3Digest::parse(QString(64, QLatin1Char('0'))), 1, std::nullopt, true};
}

class FtpTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_plain = pyftpdlibServer(QStringLiteral("plain"));
        // Not checked here, because most tests need only the plain server; a test that relies on
        // TLS asserts it itself.
        m_tls = pyftpdlibServer(QStringLiteral("tls"));
        if (!m_plain.usable())
            GTEST_SKIP() << m_plain.missing.toStdString();
        // The log is one instance for the whole process, so entries of earlier tests would
        // otherwise be found by this one.
        Log::instance().clear();
    }

    // A base folder of this test's own on the shared server.
    static QString ownBase() {
        return QStringLiteral("t-") + QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    // Returns the path inside the temporary folder, which goes away with the fixture. Files that
    // must be told apart get different seeds.
    QString localFile(const QString &name, qint64 size, quint32 seed = 1) {
        const QString path = m_dir.filePath(name);
        writeRandomFile(path, size, seed);
        return path;
    }

    // Runs one upload to its end and hands back its result, so a failure is a value to check and
    // not an exception. Without a token the upload starts afresh; with one it may go on from the
    // partial that the token names.
    static Result<QString> upload(FtpTransport &transport, const QString &file, const QString &path,
                                  ProgressCallback progress = {}, std::optional<QString> token = std::nullopt,
                                  std::function<void(const std::optional<QString> &)> onToken = {}) {
        UploadRequest request;
        request.file = file;
        request.path = path;
        request.contentType = QStringLiteral("image/jpeg");
        request.resumeToken = std::move(token);
        request.onResumeToken = test::tokensTo(std::move(onToken));
        return runSync(transport.upload(std::move(request), std::move(progress)));
    }

    FtpServer m_plain;
    FtpServer m_tls;
    QTemporaryDir m_dir;
};

// Follows one upload on the wire for two bases, then checks that exists asks by absolute path
// whatever folder the connection is in.
TEST_F(FtpTransportTest, BaseFoldersCountFromTheRootAndExistsNamesTheAbsolutePath) {
    struct Row {
        QString base;
        QString answer;
        QString folder;
        QStringList walk;
    };
    // The walk starts with "CWD /", so a base counts from the root and not from the login folder.
    // A missing level takes three steps: a CWD that fails, an MKD and the CWD again. These rows
    // therefore need a server root without "2024" and "photos"; a folder already there would
    // answer the first CWD and no MKD would follow. The answer has no leading slash.
    const std::vector<Row> rows = {
        {"/", "2024/05/IMG_1.jpg", "/2024/05",
         {"CWD /", "CWD 2024", "MKD 2024", "CWD 2024", "CWD 05", "MKD 05", "CWD 05", "STOR IMG_1.jpg"}},
        {"photos", "photos/2024/05/IMG_1.jpg", "/photos/2024/05",
         {"CWD /", "CWD photos", "MKD photos", "CWD photos", "CWD 2024", "MKD 2024", "CWD 2024", "CWD 05", "MKD 05",
          "CWD 05", "STOR IMG_1.jpg"}},
    };
    const QString source = localFile(QStringLiteral("IMG_1.jpg"), 70000);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.base.toStdString());
        auto transport = connectedTransport(ftpTarget(m_plain, row.base), testOptions());
        const LogMark upload1(m_plain.log);
        const Result<QString> sent = upload(*transport, source, QStringLiteral("2024/05/IMG_1.jpg"));
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        EXPECT_EQ(sent.value(), row.answer);
        EXPECT_EQ(walkAndStores(upload1.commands()), row.walk);
        EXPECT_EQ(readFile(m_plain.root + row.folder + QStringLiteral("/IMG_1.jpg")), readFile(source));

        // Moves the connection into another folder first. A question by bare file name would now
        // look in the wrong place, and the check for IMG_1.jpg would fail.
        ASSERT_TRUE(upload(*transport, source, QStringLiteral("elsewhere/x.jpg")).isOk());
        const LogMark asking(m_plain.log);
        EXPECT_FALSE(runSync(transport->exists(QStringLiteral("2024/05/IMG_2.jpg"))));
        EXPECT_TRUE(runSync(transport->exists(QStringLiteral("2024/05/IMG_1.jpg"))));
        const QStringList asked = asking.commands();
        EXPECT_TRUE(asked.contains(QStringLiteral("SIZE ") + row.folder + QStringLiteral("/IMG_2.jpg"))) << asked.join(" | ").toStdString();
        // Asking must not change folder either, since the next upload counts on where the
        // connection stands.
        EXPECT_FALSE(anyStartsWith(asked, QStringLiteral("CWD"))) << asked.join(" | ").toStdString();
        runSync(transport->close());
    }
}

// The connection stays in the folder of its last upload, so a second file for the same folder
// needs no CWD or MKD.
TEST_F(FtpTransportTest, ASecondUploadIntoAFolderWalksNoMore) {
    auto transport = connectedTransport(ftpTarget(m_plain, ownBase()), testOptions());
    const QString source = localFile(QStringLiteral("a.jpg"), 1000);
    ASSERT_TRUE(upload(*transport, source, QStringLiteral("x/y/1.jpg")).isOk());
    // Asked between the two uploads on purpose: if exists moved the connection, the second upload
    // would have to walk again.
    ASSERT_TRUE(runSync(transport->exists(QStringLiteral("x/y/1.jpg"))));
    const LogMark second(m_plain.log);
    ASSERT_TRUE(upload(*transport, source, QStringLiteral("x/y/2.jpg")).isOk());
    EXPECT_EQ(walkAndStores(second.commands()), QStringList{QStringLiteral("STOR 2.jpg")});
    EXPECT_FALSE(anyStartsWith(second.commands(), QStringLiteral("MKD")));
}

TEST_F(FtpTransportTest, ControlCharactersNeverReachACommand) {
    const QString base = ownBase();
    QDir().mkpath(m_plain.root + QLatin1Char('/') + base);
    const QString keep = m_plain.root + QLatin1Char('/') + base + QStringLiteral("/keep.jpg");
    // The file that a split command would delete; it has to exist for the last checks to mean
    // something.
    writeRandomFile(keep, 100);
    auto transport = connectedTransport(ftpTarget(m_plain, base), testOptions());
    const LogMark mark(m_plain.log);
    // Sent as it stands, the CRLF would end the first command and the server would take "DELE
    // keep.jpg" as the next one.
    const QString evil = QStringLiteral("a\r\nDELE keep.jpg");

    const Result<QString> sent = upload(*transport, localFile(QStringLiteral("a.jpg"), 10), evil);
    ASSERT_TRUE(sent.isErr());
    // The message shows the line end as the visible text \r\n, so it stays on one line.
    EXPECT_EQ(sent.message(), QStringLiteral("FTP upload failed: invalid path a\\r\\nDELE keep.jpg"));
    // The operations refuse in their own ways: upload and ensureDirectory return an error, exists
    // says false, and list, download and verify throw.
    EXPECT_FALSE(runSync(transport->exists(evil)));
    const Result<void> made = runSync(transport->ensureDirectory(evil));
    ASSERT_TRUE(made.isErr());
    EXPECT_TRUE(made.message().startsWith(QStringLiteral("Could not create a\\r\\nDELE keep.jpg on the FTP server")));
    EXPECT_THROW(runSync(transport->list(evil)), FileSystemError);
    EXPECT_THROW(runSync(transport->download(evil, m_dir.filePath(QStringLiteral("d")), {}, {})), FileSystemError);
    EXPECT_THROW(runSync(transport->verify(evil, evil, sizeOnlyInput())), FileSystemError);

    EXPECT_TRUE(QFileInfo::exists(keep));
    EXPECT_FALSE(anyStartsWith(mark.commands(), QStringLiteral("DELE"))) << mark.commands().join(" | ").toStdString();
}

// Connects that have to fail, each with its own message. Where the server keeps a log, it also
// shows how far the login got, so that a password isn't sent before TLS is settled.
TEST_F(FtpTransportTest, Logins) {
    // SetUp looks only at the plain server, and two rows below need this one.
    ASSERT_TRUE(m_tls.usable());
    const FtpServer other = pyftpdlibServer(QStringLiteral("other"));
    const QString verifyPrefix = QStringLiteral("FTP connect failed: the server's certificate could not be verified: ");
    struct Row {
        const char *name;
        FtpServer server;
        FtpTargetOptions target;
        QString ca;
        QString message;
        bool prefixOnly;
        QStringList mustNotSend; // commands the server's log must not show
    };
    // The designated fields leave the others at their defaults, so a row shows just what is
    // unusual about it. An unreadable keyring and active mode with TLS must be refused before a
    // connection is opened, hence their empty entries. A failed TLS start may leave AUTH in the
    // log but no USER.
    const std::vector<Row> rows = {
        {"wrong password", m_plain, {.password = QStringLiteral("wrong")}, {},
         QStringLiteral("FTP server refused the connection"), false, {}},
        {"keyring unreadable", m_plain, {.password = QString(), .secretsUnavailable = true}, {},
         QStringLiteral("The password could not be read from the keyring"), false, {QString()}},
        {"TLS without the test CA", m_tls, {.tls = true}, {}, verifyPrefix, true, {QStringLiteral("USER")}},
        {"a certificate for another name", other, {.tls = true}, other.caFile, verifyPrefix, true, {}},
        {"TLS on a plain server", m_plain, {.tls = true}, {},
         QStringLiteral("FTP connect failed: the server doesn't offer TLS"), false,
         {QStringLiteral("USER"), QStringLiteral("PASS")}},
        {"TLS with active mode", m_tls, {.tls = true, .passive = false}, m_tls.caFile,
         QStringLiteral("FTP connect failed: active mode can’t be used with TLS on this system; turn on passive mode"),
         false, {QString()}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Empty for the server with the other certificate, which keeps no log; that row checks the
        // message alone.
        std::optional<LogMark> mark;
        if (!row.server.log.isEmpty())
            mark.emplace(row.server.log);
        FtpTransport transport(ftpTarget(row.server, ownBase(), row.target), testOptions(row.ca));
        const Result<void> connected = runSync(transport.connect());
        ASSERT_TRUE(connected.isErr());
        // For certificate errors only the beginning is fixed here; the detail after the colon is
        // left open.
        if (row.prefixOnly)
            EXPECT_TRUE(connected.message().startsWith(row.message)) << connected.message().toStdString();
        else
            EXPECT_EQ(connected.message(), row.message);
        if (mark) {
            const QStringList sent = mark->commands();
            for (const QString &command : row.mustNotSend) {
                // An empty entry: nothing at all reached the server.
                if (command.isEmpty())
                    EXPECT_TRUE(sent.isEmpty()) << sent.join(" | ").toStdString();
                else
                    EXPECT_FALSE(anyStartsWith(sent, command)) << sent.join(" | ").toStdString();
            }
        }
        // After a failed connect, exists answers false instead of throwing, and close can still be
        // called.
        EXPECT_FALSE(runSync(transport.exists(QStringLiteral("x"))));
        runSync(transport.close());
    }
}

// Sends a file up and down again over TLS and in active mode, and reads the log to see that the
// mode asked for was really used.
TEST_F(FtpTransportTest, TlsAndActiveModeRoundTripsAreByteExact) {
    struct Row {
        const char *name;
        FtpServer server;
        FtpTargetOptions target;
        QStringList mustSend;
        QStringList mustNotSend;
    };
    // AUTH TLS covers the control connection and PROT P the data connections, so both must appear.
    // In active mode the client names a port with EPRT and the server connects back; EPSV or PASV
    // would mean passive mode was used after all.
    const std::vector<Row> rows = {
        {"explicit TLS with the test CA", m_tls, {.tls = true},
         {QStringLiteral("AUTH TLS"), QStringLiteral("PROT P")}, {}},
        {"plain, active", m_plain, {.passive = false}, {QStringLiteral("EPRT")},
         {QStringLiteral("EPSV"), QStringLiteral("PASV")}},
    };
    // 3145745 bytes, an odd length, so the last block is a short one.
    const QString source = localFile(QStringLiteral("round.bin"), 3 * 1024 * 1024 + 17, 5);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Made before connecting, because AUTH TLS is sent during the login.
        const LogMark mark(row.server.log);
        auto transport = connectedTransport(ftpTarget(row.server, ownBase(), row.target), testOptions(row.server.caFile));
        const Result<QString> sent = upload(*transport, source, QStringLiteral("r/round.bin"));
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        const QString back = m_dir.filePath(QStringLiteral("back.bin"));
        runSync(transport->download(QStringLiteral("r/round.bin"), back, {}, {}));
        const QString digest = b3sum(source);
        // The copy on disk and the downloaded file are checked separately, which tells a bad
        // upload from a bad download.
        EXPECT_EQ(b3sum(row.server.root + QLatin1Char('/') + ownBase() + QStringLiteral("/r/round.bin")), digest);
        EXPECT_EQ(b3sum(back), digest);
        runSync(transport->close());
        const QStringList commands = mark.commands();
        for (const QString &c : row.mustSend)
            EXPECT_TRUE(anyStartsWith(commands, c)) << c.toStdString() << ": " << commands.join(" | ").toStdString();
        for (const QString &c : row.mustNotSend)
            EXPECT_FALSE(anyStartsWith(commands, c)) << c.toStdString() << ": " << commands.join(" | ").toStdString();
    }
}

// test() opens a connection of its own, so connect() isn't called first. The result carries the
// server's working folder, which is the login folder and not the target's base.
TEST_F(FtpTransportTest, TestReportsTheWorkingFolderAndClosesAfterwards) {
    FtpTransport transport(ftpTarget(m_plain, ownBase()), testOptions());
    const Result<QString> ok = runSync(transport.test());
    ASSERT_TRUE(ok.isOk()) << ok.message().toStdString();
    EXPECT_EQ(ok.value(), QStringLiteral("Connected. Working directory: /"));
    EXPECT_FALSE(runSync(transport.exists(QStringLiteral("x"))));

    // This user can log in but gets a refusal for PWD, and the server's reply becomes part of the
    // message.
    FtpTransport refusing(ftpTarget(m_plain, ownBase(), {.user = QStringLiteral("nopwd")}), testOptions());
    const Result<QString> refused = runSync(refusing.test());
    ASSERT_TRUE(refused.isErr());
    EXPECT_EQ(refused.message(),
              QStringLiteral("Connected, but could not read the directory: 550 PWD is refused here."));
    // An upload straight afterwards finds no connection, so test() closes it after a failure too.
    const Result<QString> after = upload(refusing, localFile(QStringLiteral("a"), 1), QStringLiteral("a"));
    EXPECT_EQ(after.message(), QStringLiteral("Not connected"));
}

// A resume appends to the partial its token names, which then becomes the copy.
TEST_F(FtpTransportTest, ResumeAppendsToItsPartialOrStoresItWhole) {
    constexpr qint64 kTotal = 30 * 1024 * 1024;
    constexpr qint64 kHalfway = 10 * 1024 * 1024;
    const QString source = localFile(QStringLiteral("big.bin"), kTotal, 11);
    const QByteArray sourceBytes = readFile(source);
    // Built like the names the transport gives its partials: the copy's name, 16 hex digits and
    // the suffix.
    const QString partialName = QStringLiteral("big.bin.00000000000000aa") + QLatin1String(durable::kPartialSuffix);
    struct Row {
        const char *name;
        QString user;
        QByteArray onServer;
        QStringList stores;
        bool resumed;
    };
    // With 10 of 30 MiB on the server, one APPE sends the rest. If APPE is refused, the same
    // partial is stored again from the start. A partial of 31457281 bytes is one longer than the
    // file, so it can't be its beginning and APPE isn't even tried.
    const std::vector<Row> rows = {
        {"APPE accepted", QStringLiteral("murnavelle"), sourceBytes.left(kHalfway), {QStringLiteral("APPE ") + partialName}, true},
        {"APPE refused", QStringLiteral("noappe"), sourceBytes.left(kHalfway),
         {QStringLiteral("APPE ") + partialName, QStringLiteral("STOR ") + partialName}, false},
        {"a partial larger than the file", QStringLiteral("murnavelle"), QByteArray(kTotal + 1, 'x'),
         {QStringLiteral("STOR ") + partialName}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Log::instance().clear();
        // User and size are both needed to keep the rows apart: the first and third share a user,
        // the first and second a size.
        const QString base = ownBase() + QLatin1Char('-') + row.user + QString::number(row.onServer.size());
        const QString remote = m_plain.root + QLatin1Char('/') + base + QStringLiteral("/big.bin");
        const QString partial = m_plain.root + QLatin1Char('/') + base + QLatin1Char('/') + partialName;
        QDir().mkpath(QFileInfo(remote).absolutePath());
        {
            QFile f(partial);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(row.onServer);
        }
        auto transport = connectedTransport(ftpTarget(m_plain, base, {.user = row.user}), testOptions());
        const LogMark mark(m_plain.log);
        // lowest starts at the total, so the smallest progress value replaces it. It shows where
        // sending began: a resumed upload must not report less than the 10 MiB already there.
        qint64 lowest = kTotal, last = 0;
        auto progress = [&](qint64 sent, qint64 total) {
            lowest = std::min(lowest, sent);
            last = sent;
            EXPECT_EQ(total, kTotal);
        };
        QList<std::optional<QString>> tokens;
        auto onToken = [&](const std::optional<QString> &token) { tokens << token; };
        const Result<QString> sent =
            upload(*transport, source, QStringLiteral("big.bin"), progress, QStringLiteral("ftp:") + partialName, onToken);
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        EXPECT_TRUE(readFile(remote) == sourceBytes);
        EXPECT_FALSE(QFileInfo::exists(partial)) << "the partial became the copy";
        EXPECT_EQ(stores(mark.commands()), row.stores);
        // The token comes twice: first with the partial's name, even when it is stored whole, and
        // then empty once the copy is done and there is nothing left to resume.
        EXPECT_EQ(tokens, (QList<std::optional<QString>>{QStringLiteral("ftp:") + partialName, std::nullopt}));
        EXPECT_EQ(last, kTotal);
        if (row.resumed) {
            EXPECT_GE(lowest, kHalfway);
            bool logged = false;
            // 10 MiB are 10240 KiB, the offset the message has to name. The log was cleared for
            // this row, so the entry can't be left from another one.
            for (const LogEntry &e : Log::instance().entries())
                logged |= e.tag == QLatin1String("ftp") && e.level == LogLevel::info &&
                          e.message == QStringLiteral("resuming big.bin at 10240 KiB");
            EXPECT_TRUE(logged);
        }
        runSync(transport->close());
    }
}

// Starts six uploads on one transport without waiting in between. They share a connection that has
// a single current folder, so an upload that ran into another's walk would leave its file in the
// wrong place.
TEST_F(FtpTransportTest, SixUploadsAtOnceLandEachInItsFolder) {
    auto transport = connectedTransport(ftpTarget(m_plain, ownBase()), testOptions());
    std::vector<QCoro::Task<Result<QString>>> running;
    QStringList sources, paths;
    for (int i = 0; i < 6; ++i) {
        // Sizes from 300000 to 300005 and a seed for each file, so that contents swapped between
        // uploads would show.
        sources << localFile(QStringLiteral("s%1.jpg").arg(i), 300000 + i, 100 + i);
        // i % 3 puts uploads 0 and 3 into folder0, 1 and 4 into folder1, 2 and 5 into folder2.
        // Neighbours thus want different folders, while each folder is needed twice.
        paths << QStringLiteral("folder%1/IMG_%2.jpg").arg(i % 3).arg(i);
        UploadRequest request;
        request.file = sources.last();
        request.path = paths.last();
        running.push_back(transport->upload(std::move(request), {}));
    }
    // Waited for in the order they were started; it doesn't matter which one finishes first.
    for (int i = 0; i < 6; ++i) {
        const Result<QString> sent = runSync(std::move(running[i]));
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        // The answer contains the base, so it can be appended to the server's root as it is.
        EXPECT_EQ(sent.value(), ownBase() + QLatin1Char('/') + paths[i]);
        EXPECT_TRUE(readFile(m_plain.root + QLatin1Char('/') + sent.value()) == readFile(sources[i])) << i;
    }
}

// Closes with three uploads pending and checks that each of them ends with an error instead of
// hanging, then that the same transport can be used again.
TEST_F(FtpTransportTest, CloseAnswersWaitingOperationsAsNotConnected) {
    auto transport = connectedTransport(ftpTarget(m_plain, ownBase()), testOptions());
    const QString source = localFile(QStringLiteral("w.bin"), 4 * 1024 * 1024);
    std::vector<QCoro::Task<Result<QString>>> running;
    for (int i = 0; i < 3; ++i) {
        UploadRequest request;
        request.file = source;
        request.path = QStringLiteral("w%1.bin").arg(i);
        running.push_back(transport->upload(std::move(request), {}));
    }
    runSync(transport->close());
    // Each task is moved out and waited for, so one that close() left unanswered would keep the
    // test here.
    for (auto &task : running)
        EXPECT_EQ(runSync(std::move(task)).message(), QStringLiteral("Not connected"));
    EXPECT_FALSE(runSync(transport->exists(QStringLiteral("w0.bin"))));
    // No value at all means that nothing could be checked, which differs from a result with ok
    // false.
    EXPECT_EQ(runSync(transport->verify(QStringLiteral("w0.bin"), {}, sizeOnlyInput())), std::nullopt);
    try {
        // list has no value to stand for a missing connection, as an empty list would look like an
        // empty folder, so it throws.
        runSync(transport->list(QString()));
        ADD_FAILURE() << "list answered without a connection";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Not connected"));
    }
    // And it connects again.
    const Result<void> again = runSync(transport->connect());
    EXPECT_TRUE(again.isOk()) << again.message().toStdString();
    EXPECT_TRUE(upload(*transport, source, QStringLiteral("after.bin")).isOk());
}

} // namespace
