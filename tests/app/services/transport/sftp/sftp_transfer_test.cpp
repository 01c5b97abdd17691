// Writing, checking and reading files on a real sshd (and rclone's SFTP server).

#include "app/blake3_ffi/blake3.h"
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/no_replace.h"
#include "app/services/transport/sftp/sftp_error.h"
#include "app/services/transport/remote_path.h"
#include "app/services/transport/sftp/sftp_transport.h"
#include "sshd_fixture.h"

#include "../test_files.h"
#include "mv_test/async.h"
#include "mv_test/tcp_relay.h"

#include "mv_test/tool_output.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

#include <sys/stat.h>
#include <utime.h>

namespace mv {
namespace {

using test::Sshd;

// Of type qint64, so that sizes built from it have the type of the file sizes they are compared
// with.
constexpr qint64 kMiB = 1024 * 1024;

// Gives each test a folder of its own on the servers and a local one for sources, downloads and
// known_hosts. Tests make their connections through connected() and look at the result on the
// server's disk through local(), so a transfer is not judged by the transport's own word.
class SftpTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is one object for the whole process, and the resume test reads its entries, so
        // lines from an earlier test must not be in it.
        Log::instance().clear();
        m_options.knownHostsFile = m_dir.filePath(QStringLiteral("known_hosts"));
        // A folder of the served one that no other test touches.
        m_unique = QStringLiteral("t%1").arg(QRandomGenerator::global()->generate64(), 0, 36);
    }
    void TearDown() override {
        for (const QString &root : {Sshd::root(), Sshd::rcloneRoot()}) {
            // The root is empty when that server is not there. Without this test the path would
            // become "/" plus the unique name, at the top of this machine's file system.
            if (!root.isEmpty())
                QDir(root + QLatin1Char('/') + m_unique).removeRecursively();
        }
    }

    // Uses EXPECT because ASSERT cannot return a value. A failed connect is reported with its
    // message, and the transport is handed back all the same.
    std::unique_ptr<SftpTransport> connected(const TransferTarget &target) {
        auto transport = std::make_unique<SftpTransport>(target, m_options);
        const Result<void> result = test::runSync(transport->connect());
        EXPECT_TRUE(result.isOk()) << result.message().toStdString();
        return transport;
    }
    // The default base "/" makes paths relative to the login's folder, which is where local()
    // looks too.
    std::unique_ptr<SftpTransport> connected(const QString &basePath = QStringLiteral("/")) {
        return connected(Sshd::target(basePath, Sshd::password()));
    }

    // A local file of `size` seeded random bytes.
    QString source(const QString &name, qint64 size, quint32 seed = 1) {
        const QString path = m_dir.filePath(name);
        test::writeRandomFile(path, size, seed);
        return path;
    }

    // Where a served file lies on this machine's disk. Tests use it to inspect, change or delete
    // the server's copy without going through SFTP.
    static QString local(const QString &relative) { return Sshd::root() + QLatin1Char('/') + relative; }

    // Runs the upload to its end before returning, so the request on this stack frame lives as
    // long as the coroutine needs it.
    static Result<QString> upload(SftpTransport &transport, const QString &file, const QString &path,
                                  ProgressCallback progress = {}) {
        UploadRequest request;
        request.file = file;
        request.path = path;
        return test::runSync(transport.upload(request, std::move(progress)));
    }

    // The request log's lines about folders under this test's own folder.
    QStringList folderRequests() const {
        // Turns log lines into short ones such as "mkdir ./t1/2024", in the order the server got
        // them. Requests for paths without this test's unique name are dropped, as the log is
        // shared by everything that talks to the server.
        QStringList lines;
        const QRegularExpression pattern(QStringLiteral("(l?stat|mkdir) name \"([^\"]*)\""));
        for (const QString &line : Sshd::requestLog().split(QLatin1Char('\n'))) {
            const auto match = pattern.match(line);
            if (match.hasMatch() && match.captured(2).contains(m_unique))
                lines << match.captured(1) + QLatin1Char(' ') + match.captured(2);
        }
        return lines;
    }

    // Removed together with the fixture, so each test starts without known hosts and meets the
    // server's key for the first time.
    QTemporaryDir m_dir;
    SftpOptions m_options;
    QString m_unique;
};

TEST_F(SftpTransferTest, PathsJoinToTheBaseAndFoldersAreWalkedOncePerConnection) {
    MV_REQUIRE_SSHD();
    const QString photo = source(QStringLiteral("IMG_1.jpg"), 5000);
    {
        // A base of "/" leaves paths relative to the login's folder.
        auto transport = connected(QStringLiteral("/"));
        const QString path = m_unique + QStringLiteral("/2024/05/IMG_1.jpg");
        const Result<QString> first = upload(*transport, photo, path);
        ASSERT_TRUE(first.isOk()) << first.message().toStdString();
        EXPECT_EQ(first.value(), path);
        EXPECT_EQ(test::b3sums({local(path)}), test::b3sums({photo}));
        if (Sshd::hasRequestLog()) {
            const QString u = QStringLiteral("./") + m_unique;
            // Walks down from the top, asking for each folder and making it when it is missing:
            // three new levels cost six requests.
            EXPECT_EQ(folderRequests(),
                      QStringList({QStringLiteral("stat ") + u, QStringLiteral("mkdir ") + u,
                                   QStringLiteral("stat ") + u + QStringLiteral("/2024"),
                                   QStringLiteral("mkdir ") + u + QStringLiteral("/2024"),
                                   QStringLiteral("stat ") + u + QStringLiteral("/2024/05"),
                                   QStringLiteral("mkdir ") + u + QStringLiteral("/2024/05")}));
        } else {
            std::fprintf(stderr, "no request log (no chroot): the folder walk is not checked\n");
        }
        // Kept to compare with the log after the second upload. An unchanged list means the
        // connection remembered the folders and did not ask again.
        const QStringList walked = folderRequests();
        // A second photo into the same folder: no attributes asked, no folder made.
        const QString second = m_unique + QStringLiteral("/2024/05/IMG_2.jpg");
        ASSERT_TRUE(upload(*transport, photo, second).isOk());
        EXPECT_EQ(folderRequests(), walked);
        EXPECT_TRUE(QFileInfo::exists(local(second)));
        test::runSync(transport->close());
    }
    {
        // An absolute base with a trailing "/", a path with a leading one.
        const QString base = Sshd::serverRoot() + QLatin1Char('/') + m_unique + QStringLiteral("/srv/photos/");
        auto transport = connected(base);
        const Result<QString> copy = upload(*transport, photo, QStringLiteral("/2024/IMG_1.jpg"));
        ASSERT_TRUE(copy.isOk()) << copy.message().toStdString();
        // The answer is the path as the server knows it, with one slash where base and path meet.
        // The line after it looks for the same file under the local root.
        EXPECT_EQ(copy.value(), Sshd::serverRoot() + QLatin1Char('/') + m_unique + QStringLiteral("/srv/photos/2024/IMG_1.jpg"));
        EXPECT_TRUE(QFileInfo::exists(local(m_unique + QStringLiteral("/srv/photos/2024/IMG_1.jpg"))));
        test::runSync(transport->close());
    }
    {
        // An empty folder under a base makes the base itself.
        auto transport = connected(Sshd::serverRoot() + QLatin1Char('/') + m_unique + QStringLiteral("/made/here"));
        // The empty path stands for the base, of which neither "made" nor "here" exists yet.
        const Result<void> made = test::runSync(transport->ensureDirectory(QString()));
        ASSERT_TRUE(made.isOk()) << made.message().toStdString();
        EXPECT_TRUE(QFileInfo(local(m_unique + QStringLiteral("/made/here"))).isDir());
        // A file where a folder should be is no folder.
        Sshd::writeRemote(m_unique + QStringLiteral("/made/here/file"), "x");
        const Result<void> blocked = test::runSync(transport->ensureDirectory(QStringLiteral("file/sub")));
        ASSERT_TRUE(blocked.isErr());
        // Only the start is compared, since what follows is the reason. The message names the
        // whole folder that was asked for, although it is "file" that stands in the way.
        EXPECT_TRUE(blocked.message().startsWith(QStringLiteral("Could not create %1/%2/made/here/file/sub over SFTP: ")
                                                     .arg(Sshd::serverRoot(), m_unique)))
            << blocked.message().toStdString();
        test::runSync(transport->close());
    }
}

TEST_F(SftpTransferTest, FilesOfEveryEdgeSizeComeBackEqual) {
    MV_REQUIRE_SSHD();
    // OpenSSH states its limits (255 KiB a request); rclone's server does not, so it
    // gets the 32 KiB every server takes, and it may answer requests out of order.
    struct Server {
        const char *name;
        TransferTarget target;
        QString root;
    };
    const Server servers[] = {
        {"sshd", Sshd::target(QStringLiteral("/"), Sshd::password()), Sshd::root()},
        {"rclone", Sshd::rcloneTarget(), Sshd::rcloneRoot()},
    };
    // The sizes sit around the borders of a request: nothing, one byte, just under, at and just
    // over 32 KiB, and one byte over OpenSSH's 255 KiB. In pieces of 32 KiB, 5 MiB + 1 is 160 full
    // ones and a last one of a single byte.
    const std::initializer_list<qint64> sizes{0, 1, 32 * 1024 - 1, 32 * 1024, 32 * 1024 + 1, 255 * 1024 + 1,
                                              5 * kMiB + 1};
    for (const Server &server : servers) {
        SCOPED_TRACE(server.name);
        auto transport = connected(server.target);
        for (const qint64 size : sizes) {
            SCOPED_TRACE(size);
            // The size is also the seed, so files of different sizes do not begin with the same
            // bytes by design, and a leftover of another size cannot pass for the right content.
            const QString file = source(QStringLiteral("s%1.bin").arg(size), size, quint32(size));
            const QString path = m_unique + QStringLiteral("/s%1.bin").arg(size);
            // Starts at -1, which no report would give, so a callback that was not called can be
            // told from one that said 0.
            qint64 lastSent = -1;
            qint64 lastTotal = -1;
            const Result<QString> sent = upload(*transport, file, path, [&](qint64 done, qint64 total) {
                lastSent = done;
                lastTotal = total;
            });
            ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
            // An empty file has no bytes to report, so its progress is left open. Any other must
            // end with all bytes sent.
            if (size > 0) {
                EXPECT_EQ(lastSent, size);
                EXPECT_EQ(lastTotal, size);
            }
            const QString back = m_dir.filePath(QStringLiteral("back-%1-%2.bin").arg(QLatin1String(server.name)).arg(size));
            test::runSync(transport->download(path, back, {}, {}));
            // The server's own file is hashed as well as the downloaded one. Comparing only source
            // and download would miss an upload error that the download happens to undo.
            const QStringList digests = test::b3sums({file, server.root + QLatin1Char('/') + path, back});
            EXPECT_EQ(digests.value(1), digests.value(0));
            EXPECT_EQ(digests.value(2), digests.value(0));
        }
        test::runSync(transport->close());
    }
}

TEST_F(SftpTransferTest, TestListsTheBaseAsTypedAndClosesEitherWay) {
    MV_REQUIRE_SSHD();
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg"})
        Sshd::writeRemote(m_unique + QStringLiteral("/listed/") + QLatin1String(name), "x");
    const QString readable = Sshd::serverRoot() + QLatin1Char('/') + m_unique + QStringLiteral("/listed");
    SftpTransport good(Sshd::target(readable, Sshd::password()), m_options);
    const Result<QString> ok = test::runSync(good.test());
    // Three files plus the two dot entries make the 5 in the message below, which shows the base
    // just as it was typed.
    ASSERT_TRUE(ok.isOk()) << ok.message().toStdString();
    // "." and ".." count as the server sends them.
    EXPECT_EQ(ok.value(), QStringLiteral("Connected. %1 has 5 entries.").arg(readable));
    // The file is there, so `false` can only mean that test() closed its connection when it was
    // done.
    EXPECT_FALSE(test::runSync(good.exists(QStringLiteral("a.jpg"))));

    // A folder of root's alone: the test user may not list it.
    Sshd::makeRemoteFolder(m_unique);
    ASSERT_TRUE(QDir().mkdir(local(m_unique + QStringLiteral("/locked"))));
    ::chmod(QFile::encodeName(local(m_unique + QStringLiteral("/locked"))).constData(), 0700);
    const QString locked = Sshd::serverRoot() + QLatin1Char('/') + m_unique + QStringLiteral("/locked");
    SftpTransport refused(Sshd::target(locked, Sshd::password()), m_options);
    const Result<QString> bad = test::runSync(refused.test());
    ASSERT_TRUE(bad.isErr());
    // The path appears twice, once from the sentence and once from the server error behind it. A
    // single arg() fills both places.
    EXPECT_EQ(bad.message(), QStringLiteral("Connected, but %1 is not readable: Permission denied: %1").arg(locked));
    // A failed test() leaves the transport closed too. Without a connection exists() answers
    // `false`, and upload() returns an error instead of throwing.
    EXPECT_FALSE(test::runSync(refused.exists(QString())));
    EXPECT_EQ(upload(refused, source(QStringLiteral("x.jpg"), 10), QStringLiteral("x.jpg")).message(),
              QStringLiteral("Not connected"));
}

TEST_F(SftpTransferTest, AResumeContinuesTheServersBytesOnlyWhenThatIsSound) {
    MV_REQUIRE_SSHD();
    const qint64 total = 30 * kMiB;
    const QString file = source(QStringLiteral("video.mov"), total, 7);
    QFile sourceFile(file);
    ASSERT_TRUE(sourceFile.open(QIODevice::ReadOnly));
    // The first third of the file, as an interrupted upload would have left it. `whole` is the
    // complete file, as left by an upload that only lacked its final name.
    const QByteArray head = sourceFile.read(10 * kMiB);
    const QByteArray whole = head + sourceFile.readAll();
    sourceFile.close();
    // As long as `head` but with other content. If it were continued by mistake, the finished
    // copy's digest would be wrong.
    const QByteArray garbage(10 * kMiB, 'g');

    // What the server holds in the partial a token names (or under that name
    // without the token), and under the final name.
    struct Case {
        const char *name;
        std::optional<QByteArray> onServer; // none: no partial
        bool token;
        qint64 expectedStart;
        std::optional<QByteArray> underName{};
    };
    // A partial is continued only if a token names it and it is no longer than the source. With 10
    // MiB the upload starts there, with all 30 MiB nothing is left to send, and with 30 MiB + 1
    // byte it starts over. The file under the final name in the last case is not a partial, so it
    // is not built upon.
    const std::vector<Case> cases = {
        {"10 MiB of 30 with the token", head, true, 10 * kMiB},
        {"missing", std::nullopt, true, 0},
        {"empty", QByteArray(), true, 0},
        // Finished by an upload whose name was taken: named without sending again.
        {"whole already", whole, true, total},
        {"larger", QByteArray(total + 1, 'g'), true, 0},
        {"a partial copy without a token", garbage, false, 0},
        {"a cut copy under the final name", std::nullopt, true, 0, head},
    };
    auto transport = connected();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Log::instance().clear();
        const QString path = m_unique + QStringLiteral("/") + QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')) + QStringLiteral(".mov");
        // The partial lies beside the final path, with a 16-digit hex part and the common suffix.
        // The hex part is fixed here so that the test can write the file before the upload looks
        // for it.
        const QString partial = path + QStringLiteral(".00000000000000aa") + QLatin1String(durable::kPartialSuffix);
        if (c.onServer)
            Sshd::writeRemote(partial, *c.onServer);
        if (c.underName)
            Sshd::writeRemote(path, *c.underName);
        // A token is the scheme "sftp:" followed by the partial's path on the server.
        const QString token = QStringLiteral("sftp:") + partial;
        UploadRequest request;
        request.file = file;
        request.path = path;
        if (c.token)
            request.resumeToken = token;
        // Collects each token the upload reports. An empty optional is a report too: it says that
        // there is nothing left to resume.
        QList<std::optional<QString>> tokens;
        request.onResumeToken = test::tokensTo([&tokens](const std::optional<QString> &token) { tokens << token; });
        QList<qint64> progress;
        const Result<QString> result =
            test::runSync(transport->upload(request, [&progress](qint64 sent, qint64) { progress << sent; }));
        ASSERT_TRUE(result.isOk()) << result.message().toStdString();
        EXPECT_EQ(test::b3sums({local(path)}), test::b3sums({file}));
        ASSERT_FALSE(progress.isEmpty());
        EXPECT_EQ(progress.constLast(), total);
        // Compares two yes-or-no answers. A continued upload counts the bytes already there, so
        // its lowest report is at least 10 MiB. One that starts over must report something below
        // that.
        EXPECT_EQ(*std::min_element(progress.begin(), progress.end()) >= 10 * kMiB, c.expectedStart > 0)
            << progress.constFirst();
        // The first report names the partial, so that a later attempt could find it, and the
        // second withdraws it once the copy has its final name.
        ASSERT_EQ(tokens.size(), 2);
        EXPECT_EQ(tokens[1], std::nullopt);
        if (c.token) {
            // The token's name is kept even when the partial was missing, empty or too long, so
            // whoever stored the token need not learn a new one.
            EXPECT_EQ(tokens[0], token);
            EXPECT_FALSE(QFileInfo::exists(local(partial))) << "the partial became the copy";
        } else {
            // A partial of its own, beside the one it did not make.
            EXPECT_TRUE(tokens[0]->startsWith(QStringLiteral("sftp:") + path + QLatin1Char('.')));
            EXPECT_NE(tokens[0], token);
            // Without a token the upload cannot know whose partial that is, so the file must still
            // hold exactly what was put there.
            QFile left(local(partial));
            ASSERT_TRUE(left.open(QIODevice::ReadOnly));
            EXPECT_EQ(left.readAll(), garbage);
        }
        QStringList resumes;
        for (const LogEntry &entry : Log::instance().entries()) {
            if (entry.tag == QStringLiteral("sftp") && entry.message.startsWith(QStringLiteral("resuming")))
                resumes << entry.message;
        }
        // The log speaks of resuming only when the start lies strictly between nothing and
        // everything: 10 MiB is the 10240 KiB in the text. Starting at 0 or at the full size
        // writes no such line.
        if (c.expectedStart > 0 && c.expectedStart < total)
            EXPECT_EQ(resumes, QStringList{QStringLiteral("resuming %1 at 10240 KiB").arg(path)});
        else
            EXPECT_TRUE(resumes.isEmpty());
    }
    test::runSync(transport->close());
}

// The strings are taken by value because the coroutine outlives the call that starts it. The
// transport and the list are pointers and have to outlive the task. Errors are collected, since an
// ASSERT uses a plain return, which a coroutine may not contain.
QCoro::Task<> uploadInto(SftpTransport *transport, QString file, QString path, QStringList *failures) {
    UploadRequest request;
    request.file = file;
    request.path = path;
    QCoro::Task<Result<QString>> uploading = transport->upload(request, {});
    const Result<QString> result = co_await uploading;
    if (result.isErr())
        failures->append(result.message());
}

QCoro::Task<> uploadLater(std::chrono::milliseconds delay, SftpTransport *transport, QString file, QString path,
                          QStringList *failures) {
    // This wait leaves the event loop running, so the other upload proceeds in the meantime. A
    // sleeping thread would hold up both.
    QCoro::Task<> pausing = QCoro::sleepFor(delay);
    co_await pausing;
    QCoro::Task<> uploading = uploadInto(transport, file, path, failures);
    co_await uploading;
}

// The tasks are already running when they get here, as a QCoro task starts when it is created.
// Awaiting them in turn therefore only waits for the last to end and does not run them one after
// another.
QCoro::Task<> all(std::vector<QCoro::Task<>> tasks) {
    for (QCoro::Task<> &task : tasks)
        co_await std::move(task);
}

TEST_F(SftpTransferTest, UploadsAtOnceIntoOneNewTreeAllLand) {
    MV_REQUIRE_SSHD();
    const QString file = source(QStringLiteral("p.jpg"), 200 * 1024);
    // None of these folders exists, so all six uploads find the same levels missing at nearly the
    // same moment and want to make them.
    const QString tree = m_unique + QStringLiteral("/a/b/c/d/e/f");
    QStringList failures;
    {
        // Six at once on one connection.
        auto transport = connected();
        std::vector<QCoro::Task<>> tasks;
        for (int i = 0; i < 6; ++i)
            tasks.push_back(uploadInto(transport.get(), file, tree + QStringLiteral("/one%1.jpg").arg(i), &failures));
        test::runSync(all(std::move(tasks)));
        test::runSync(transport->close());
    }
    {
        // Two connections walking one new folder. The slow one (500 ms each way) is
        // told at 1500 ms that the folder is missing; the fast one makes it at about
        // 1750 ms; the slow one's mkdir arrives at 2500 ms, fails, and the folder it
        // finds then counts as made. The margins are wide so that a busy machine still
        // plays the race out in this order.
        test::TcpRelay relay(static_cast<std::uint16_t>(Sshd::port()));
        // Goes through the relay by changing only the port. To the known_hosts file another port
        // is another server, so the same key is stored a second time for it.
        auto slow = connected(Sshd::target(QStringLiteral("/"), Sshd::password()).copyWith({.port = relay.port()}));
        // Set after connecting, so the handshake's many round trips stay fast and the times above
        // count from the start of the upload.
        relay.setDelay(std::chrono::milliseconds(500));
        auto fast = connected();
        const QString shared = m_unique + QStringLiteral("/shared");
        std::vector<QCoro::Task<>> tasks;
        // The slow upload has to be created first, since its clock starts here. The fast one
        // begins 1750 ms later, when the slow one has been told that the folder is missing but has
        // not made it.
        tasks.push_back(uploadInto(slow.get(), file, shared + QStringLiteral("/slow.jpg"), &failures));
        tasks.push_back(uploadLater(std::chrono::milliseconds(1750), fast.get(), file, shared + QStringLiteral("/fast.jpg"),
                                    &failures));
        test::runSync(all(std::move(tasks)));
        test::runSync(slow->close());
        test::runSync(fast->close());
        EXPECT_EQ(QDir(local(shared)).entryList(QDir::Files).size(), 2);
        if (Sshd::hasRequestLog()) {
            // Both connections must have sent their mkdir. One alone would mean that the race did
            // not take place, and two landed files would then prove nothing.
            EXPECT_EQ(folderRequests().filter(QStringLiteral("mkdir ./") + shared).size(), 2)
                << folderRequests().join(QLatin1Char('\n')).toStdString();
        }
    }
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    // The six files of the first block, counted separately from the two in the shared folder.
    EXPECT_EQ(QDir(local(tree)).entryList(QDir::Files).size(), 6);
}

TEST_F(SftpTransferTest, VerifyHashesTheRemoteCopy) {
    MV_REQUIRE_SSHD();
    auto transport = connected();
    const qint64 size = 3 * kMiB + 17;
    const QString file = source(QStringLiteral("v.jpg"), size, 3);
    const QString path = m_unique + QStringLiteral("/v.jpg");
    ASSERT_TRUE(upload(*transport, file, path).isOk());
    const QString hex = test::b3sums({file}).value(0);
    const VerifyInput input{Blake3Digest::parse(hex), size, std::nullopt, false};

    const auto match = test::runSync(transport->verify(path, path, input));
    ASSERT_TRUE(match.has_value());
    // On a match the detail is the digest of the remote copy, in the same hex form that b3sum
    // prints.
    EXPECT_EQ(*match, (VerifyResult{true, VerifyMethod::blake3, hex}));

    VerifyInput sizeOnly = input;
    // With sizeOnly the result says so: its method is `size` and its detail is the number of
    // bytes, not a digest, so a caller can tell how much was really compared.
    sizeOnly.sizeOnly = true;
    EXPECT_EQ(test::runSync(transport->verify(path, path, sizeOnly)),
              (VerifyResult{true, VerifyMethod::size, QString::number(size)}));

    // One byte flipped on the server.
    {
        // Changes a byte in the middle directly on the server's disk. The size stays the same, so
        // only a verification that reads the content can notice.
        QFile remote(local(path));
        ASSERT_TRUE(remote.open(QIODevice::ReadWrite));
        remote.seek(size / 2);
        char byte = 0;
        remote.getChar(&byte);
        // Reading the byte moved the position on by one, so it has to be set back before writing.
        remote.seek(size / 2);
        remote.putChar(char(byte ^ 0x01));
    }
    const auto flipped = test::runSync(transport->verify(path, path, input));
    ASSERT_TRUE(flipped.has_value());
    EXPECT_FALSE(flipped->ok);
    // The detail must be the digest of the damaged file as it is now, which proves that the remote
    // bytes were read and not that the expected digest was repeated.
    EXPECT_EQ(flipped->detail, test::b3sums({local(path)}).value(0));

    // A deleted copy reads as a path that is not there.
    ASSERT_TRUE(QFile::remove(local(path)));
    // A copy that is gone is an exception by either method, not a result with ok = false. The
    // caller can thus tell "not there" from "there but different".
    for (const bool onlySize : {false, true}) {
        VerifyInput gone = input;
        gone.sizeOnly = onlySize;
        try {
            test::runSync(transport->verify(path, path, gone));
            ADD_FAILURE() << "a missing copy verified";
        } catch (const FileSystemError &e) {
            EXPECT_EQ(e.kind(), FileSystemError::Kind::PathNotFound) << e.what();
        }
    }
    // The connection is still good after those errors.
    EXPECT_TRUE(test::runSync(transport->verify(m_unique, m_unique, sizeOnly)).has_value());
    test::runSync(transport->close());
    // Without a connection there is no result at all, neither a match nor a mismatch.
    EXPECT_FALSE(test::runSync(transport->verify(path, path, input)).has_value());
}

TEST_F(SftpTransferTest, FreeSpaceIsTheServersStatvfsWhereThereIsOne) {
    MV_REQUIRE_SSHD();
    auto transport = connected();
    const std::optional<qint64> free = test::runSync(transport->freeSpace());
    const QStringList fields =
        QString::fromLatin1(test::toolOutput(QStringLiteral("stat"), {QStringLiteral("-f"), QStringLiteral("-c"),
                                                                      QStringLiteral("%a %S"), Sshd::root()}))
            .trimmed()
            .split(QLatin1Char(' '));
    ASSERT_EQ(fields.size(), 2) << fields.join(' ').toStdString();
    const double expected = fields.value(0).toDouble() * fields.value(1).toDouble();
    ASSERT_TRUE(free.has_value());
    // Other programs write to the disk between the two readings, so one percent of difference is
    // allowed.
    EXPECT_NEAR(double(*free), expected, expected * 0.01);
    test::runSync(transport->close());
    // A closed connection reads as unknown space too, not as 0, which would look like a full disk.
    EXPECT_FALSE(test::runSync(transport->freeSpace()).has_value());

    // rclone's server has no statvfs: unknown, and the connection goes on.
    auto rclone = connected(Sshd::rcloneTarget());
    EXPECT_FALSE(test::runSync(rclone->freeSpace()).has_value());
    EXPECT_TRUE(upload(*rclone, source(QStringLiteral("r.jpg"), 1000), m_unique + QStringLiteral("/r.jpg")).isOk());
    EXPECT_TRUE(QFileInfo::exists(Sshd::rcloneRoot() + QLatin1Char('/') + m_unique + QStringLiteral("/r.jpg")));
    test::runSync(rclone->close());
}

TEST_F(SftpTransferTest, TheReaderListsAndDownloadsChunkByChunk) {
    MV_REQUIRE_SSHD();
    Sshd::writeRemote(m_unique + QStringLiteral("/album/small.jpg"), QByteArray(1234, 's'));
    Sshd::makeRemoteFolder(m_unique + QStringLiteral("/album/Sub"));
    const QString big = m_unique + QStringLiteral("/album/big.mov");
    // Created empty first, which also makes its place on the server, then filled on disk with
    // random bytes. With repeating content, chunks in the wrong order could still give the right
    // digest.
    Sshd::writeRemote(big, QByteArray());
    test::writeRandomFile(local(big), 5 * kMiB + 3, 11);
    // A fixed time in the past, so that the one listed cannot be the time at which the file was
    // written.
    const qint64 mtime = 1700000000;
    const utimbuf times{mtime, mtime};
    ::utime(QFile::encodeName(local(m_unique + QStringLiteral("/album/small.jpg"))).constData(), &times);

    auto transport = connected(Sshd::serverRoot() + QLatin1Char('/') + m_unique);
    QList<RemoteEntry> entries = test::runSync(transport->list(QStringLiteral("album")));
    // A server may list in any order. Comparing names puts the capital "S" of "Sub" before the
    // small letters.
    std::sort(entries.begin(), entries.end(), [](const RemoteEntry &a, const RemoteEntry &b) { return a.name < b.name; });
    // The two dot entries are left out here, although the message of test() counts them.
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].name, QStringLiteral("Sub"));
    EXPECT_TRUE(entries[0].isDir);
    // A server may well state a size for a folder, but it says nothing about the content, so the
    // entry has none.
    EXPECT_FALSE(entries[0].size.has_value());
    EXPECT_EQ(entries[1].name, QStringLiteral("big.mov"));
    EXPECT_EQ(entries[1].size, 5 * kMiB + 3);
    EXPECT_EQ(entries[2].name, QStringLiteral("small.jpg"));
    EXPECT_FALSE(entries[2].isDir);
    EXPECT_EQ(entries[2].size, 1234);
    ASSERT_TRUE(entries[2].modified.has_value());
    EXPECT_EQ(entries[2].modified->seconds(), mtime);
    // The base folder itself, by the empty path.
    EXPECT_EQ(test::runSync(transport->list(QString())).size(), 1);

    try {
        test::runSync(transport->list(QStringLiteral("no-such-folder")));
        ADD_FAILURE() << "a missing folder was listed";
    } catch (const SftpError &e) {
        EXPECT_EQ(e.kind(), FileSystemError::Kind::PathNotFound);
        // The error carries the full path on the server, base included, not the short one passed
        // to list().
        EXPECT_EQ(e.path(), Sshd::serverRoot() + QLatin1Char('/') + m_unique + QStringLiteral("/no-such-folder"));
    }

    // Every chunk is tapped before it is written; the taps hash to b3sum's digest.
    {
        Blake3Hasher hasher;
        std::mutex mutex;
        qint64 tapped = 0;
        QList<qint64> progress;
        const QString copy = m_dir.filePath(QStringLiteral("big.mov"));
        test::runSync(transport->download(
            QStringLiteral("album/big.mov"), copy, [&](qint64 got, qint64 total) {
                // Every report has to know the whole size, the first one as well.
                EXPECT_EQ(total, 5 * kMiB + 3);
                progress << got;
            },
            [] { return false; },
            [&](QByteArrayView chunk) {
                std::lock_guard lock(mutex);
                hasher.add(chunk);
                tapped += chunk.size();
            }));
        EXPECT_EQ(tapped, 5 * kMiB + 3);
        EXPECT_EQ(hasher.finish().hex(), test::b3sums({local(big)}).value(0));
        EXPECT_EQ(test::b3sums({copy}), test::b3sums({local(big)}));
        ASSERT_FALSE(progress.isEmpty());
        EXPECT_EQ(progress.constLast(), 5 * kMiB + 3);
        hasher.close();
    }
    // Cancelled when the third chunk arrives: two chunks tapped and written.
    {
        // The callback is asked once for each chunk. It answers `false` twice and `true` the third
        // time, so the third chunk must be neither tapped nor written.
        int asked = 0;
        QList<qint64> chunks;
        const QString copy = m_dir.filePath(QStringLiteral("cancelled.mov"));
        try {
            test::runSync(transport->download(
                QStringLiteral("album/big.mov"), copy, {}, [&asked] { return ++asked == 3; },
                [&chunks](QByteArrayView chunk) { chunks << chunk.size(); }));
            ADD_FAILURE() << "the cancel was not seen";
        } catch (const FileSystemError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Cancelled"));
            EXPECT_STREQ(e.what(), "Cancelled");
        }
        ASSERT_EQ(chunks.size(), 2);
        // What was written before the cancel stays on disk, complete to the byte: the file is as
        // long as the two tapped chunks and equals the beginning of the original.
        EXPECT_EQ(QFileInfo(copy).size(), chunks[0] + chunks[1]);
        EXPECT_EQ(test::readFile(copy), test::readFile(local(big)).left(chunks[0] + chunks[1]));
    }
    // The connection serves on after the cancel.
    EXPECT_TRUE(test::runSync(transport->exists(QStringLiteral("album/small.jpg"))));

    test::runSync(transport->close());
    // Listing and downloading have no result type that could hold an error, so both throw when
    // there is no connection, where upload() returns one.
    for (const bool listing : {true, false}) {
        try {
            if (listing)
                test::runSync(transport->list(QString()));
            else
                test::runSync(transport->download(QStringLiteral("album/small.jpg"), m_dir.filePath("x"), {}, {}));
            ADD_FAILURE() << "read while not connected";
        } catch (const StateError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Not connected"));
        }
    }
}

TEST_F(SftpTransferTest, PathsThatLeaveTheBaseAreRefused) {
    MV_REQUIRE_SSHD();
    auto transport = connected(Sshd::serverRoot() + QLatin1Char('/') + m_unique);
    const QString file = source(QStringLiteral("x.jpg"), 10);
    // The second path goes into "a", back out, and then one level above the base, so looking only
    // at the start of a path would miss it. The third stays inside but contains a newline.
    for (const QString &bad : {QStringLiteral("../x.jpg"), QStringLiteral("a/../../x.jpg"), QStringLiteral("a\nb.jpg")}) {
        SCOPED_TRACE(bad.toStdString());
        const Result<QString> result = upload(*transport, file, bad);
        ASSERT_TRUE(result.isErr());
        // The message shows the path through printablePath(), so a newline in a name is not copied
        // raw into it.
        EXPECT_EQ(result.message(), QStringLiteral("SFTP upload failed: invalid path %1").arg(printablePath(bad)));
        // Each method refuses in its own manner: upload() returns an error, exists() says `false`,
        // and list() throws.
        EXPECT_FALSE(test::runSync(transport->exists(bad)));
        EXPECT_THROW(test::runSync(transport->list(bad)), FileSystemError);
    }
    // One level above the base is the served root, so this is where both "../x.jpg" and
    // "a/../../x.jpg" would have landed.
    EXPECT_FALSE(QFileInfo::exists(Sshd::root() + QStringLiteral("/x.jpg")));
    test::runSync(transport->close());
}

} // namespace
} // namespace mv
