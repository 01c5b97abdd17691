// A server destination read as a source, against real servers on loopback: OpenSSH's
// sshd (SFTP), vsftpd (FTP, anonymous) and pyftpdlib (FTP with a password).

#include "app/core/errors.h"
#include "app/services/explorer/server_backend.h"
#include "app/services/transport/build_transport.h"

#include "mv_test/async.h"
#include "app/core/log.h"
#include "mv_test/b3sum.h"
#include "mv_test/fixture.h"
#include "mv_test/log_lines.h"
#include "mv_test/temp_home.h"
#include "mv_test/host_rig.h"

#include "mv_test/tool_output.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace mv;

namespace {

// Registered while globals are initialised, before any test runs. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
const auto *const kHome = ::testing::AddGlobalTestEnvironment(new test::TempHomeEnvironment);

// Names the running test in a form that fits one folder level. Parameterised names carry slashes,
// so ListingLeavesOutHousekeeping/sftp in Servers/ServerBackendTest becomes
// "ListingLeavesOutHousekeeping-sftp-Servers-ServerBackendTest". The sftp and ftp runs of one test
// therefore never share a folder. It reads the current test's info, so call it only while a test
// is running, its SetUp included.
QString testName() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    QString name = QString::fromLatin1(info->name()) + QStringLiteral("-") + QString::fromLatin1(info->test_suite_name());
    return name.replace(QLatin1Char('/'), QLatin1Char('-'));
}

// One server, a folder of its own for the running test, and how to put files there.
struct Place {
    QString name;
    QString missing; // why the server is not here; empty when it is
    TransferTarget target{QStringLiteral("none")};
    QString local;    // the test's folder on this computer
    QString owner;    // "uid:gid" the server's user needs on what the test writes; empty: root's
    // True where a copy hands its chunks to the tap; the copy test expects an empty tap from the
    // other kind.
    bool streamsTap = false;

    // Makes the levels one by one because each new folder has to be given to the server's user. A
    // single mkpath would leave the folders in between with the test's own user. For "a/b" it
    // makes and hands over a, then a/b; folders that already exist are left as they are.
    void mkdir(const QString &relative) const {
        QString current = local;
        for (const QString &piece : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            current += QLatin1Char('/') + piece;
            if (!QFileInfo(current).isDir()) {
                QDir().mkdir(current);
                own(current);
            }
        }
    }
    void write(const QString &relative, const QByteArray &bytes) const {
        // A bare file name has the path ".", which already exists below the test's folder, so
        // nothing is made for it.
        mkdir(QFileInfo(relative).path());
        const QString path = local + QLatin1Char('/') + relative;
        QFile file(path);
        // Opening empties an existing file, so writing shorter bytes over it leaves no old tail;
        // the test of a changed length depends on that. A failed assertion leaves only this
        // helper, and the calling test goes on with the failure recorded.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        own(path);
    }
    // A file of `size` zero bytes that takes no room and reads fast.
    void sparse(const QString &relative, qint64 size) const {
        mkdir(QFileInfo(relative).path());
        const QString path = local + QLatin1Char('/') + relative;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(file.resize(size));
        file.close();
        own(path);
    }
    // An owner of "1000:100" gives user 1000 and group 100. With an empty owner the file stays
    // with the user that runs the test.
    void own(const QString &path) const {
        if (owner.isEmpty())
            return;
        ::chown(QFile::encodeName(path).constData(), owner.section(QLatin1Char(':'), 0, 0).toUInt(),
                owner.section(QLatin1Char(':'), 1, 1).toUInt());
    }
    // A fresh, empty folder for the test.
    void reset() const {
        // What an interrupted run left behind goes first. The mode is set after the folder is made
        // because mkpath applies the process's umask, and the server's user must be able to enter
        // and read the folder.
        QDir(local).removeRecursively();
        QDir().mkpath(local);
        ::chmod(QFile::encodeName(local).constData(), 0755);
        own(local);
    }
};

// Why a fixture's server is not here; empty when it is.
QString fixtureMissing(const char *fixture) {
    // Two cases end up in one text: a fixture without a folder never ran, and one with a folder
    // states its own reason under "skip".
    if (test::fixtureDir(fixture).isEmpty())
        return QStringLiteral("the %1 fixture did not run (start the test through ctest)").arg(QLatin1String(fixture));
    return test::fixtureValue(fixture, QStringLiteral("skip"));
}

// One folder seen from two sides: local is where the test writes it, basePath is the same folder
// as the server names it. When the server is missing, the place comes back early with no folder
// and the target "none", so callers must look at missing before they use anything else.
Place sshdPlace() {
    Place place;
    place.name = QStringLiteral("sftp");
    place.streamsTap = true;
    place.missing = fixtureMissing("sshd");
    if (!place.missing.isEmpty())
        return place;
    const QString folder = testName();
    place.local = test::fixtureValue("sshd", QStringLiteral("root")) + QLatin1Char('/') + folder;
    place.owner = test::fixtureValue("sshd", QStringLiteral("uid")) + QLatin1Char(':') +
                  test::fixtureValue("sshd", QStringLiteral("gid"));
    place.target = TransferTarget(QStringLiteral("sftp-source"))
                       .copyWith({.name = QStringLiteral("NAS"),
                                  .kind = TargetKind::sftp,
                                  .host = QStringLiteral("127.0.0.1"),
                                  .port = test::fixtureValue("sshd", QStringLiteral("port")).toInt(),
                                  .username = test::fixtureValue("sshd", QStringLiteral("user")),
                                  .password = test::fixtureValue("sshd", QStringLiteral("password")),
                                  .basePath = test::fixtureValue("sshd", QStringLiteral("server_root")) +
                                              QLatin1Char('/') + folder});
    return place;
}

// Anonymous login, so no password is set. The base path is just the folder's name, relative to
// where the login lands, and the owner stays empty, so files keep the user that wrote them.
Place vsftpdPlace() {
    Place place;
    place.name = QStringLiteral("ftp");
    place.missing = fixtureMissing("vsftpd");
    if (!place.missing.isEmpty())
        return place;
    const QString folder = testName();
    place.local = test::fixtureDir("vsftpd") + QStringLiteral("/root/") + folder;
    place.target = TransferTarget(QStringLiteral("ftp-source"))
                       .copyWith({.name = QStringLiteral("Old NAS"),
                                  .kind = TargetKind::ftp,
                                  .host = QStringLiteral("127.0.0.1"),
                                  .port = test::fixtureValue("vsftpd", QStringLiteral("port")).toInt(),
                                  .username = QStringLiteral("anonymous"),
                                  .basePath = folder,
                                  .passiveFtp = true});
    return place;
}

// Builds the real transports and counts them: each one is a connection attempt.
struct CountingFactory {
    // Shared, so the maker's function keeps the counter alive by itself and copies of the factory
    // count into the same number.
    std::shared_ptr<int> made = std::make_shared<int>(0);
    ServerBackend::TransportMaker maker() const {
        auto count = made;
        return [count](const TransferTarget &target) {
            // Counted before the transport is built or connected, so a refused login counts as
            // well. The login test relies on this.
            ++*count;
            return buildTransport(target);
        };
    }
    // Without a system and a cache folder the backend can still list and copy; only the preview
    // test passes them.
    ServerBackend::Options options(MacSystem *system = nullptr, const QString &cacheFolder = {}) const {
        ServerBackend::Options o;
        o.transports = maker();
        o.system = system;
        o.cacheFolder = cacheFolder;
        return o;
    }
};

QStringList pathsOf(const QList<ExplorerEntry> &entries) {
    QStringList out;
    for (const ExplorerEntry &e : entries)
        out << e.path;
    return out;
}

using test::b3sum;
using test::b3sumOf;

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
// is (1792 + 1) & 0xff = 1. With i * 7 alone, swapped or repeated blocks of 256 bytes would hash
// like the right ones.
QByteArray patterned(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

// A missing name is recorded as a failure but does not end the test, which goes on with an empty
// entry.
ExplorerEntry findEntry(const QList<ExplorerEntry> &entries, const QString &name) {
    for (const ExplorerEntry &e : entries)
        if (e.name == name)
            return e;
    ADD_FAILURE() << "no entry " << name.toStdString();
    return {};
}

// Turns the end of a copy into text, so that a test can start it, do other things and look at the
// outcome later. The entry, target and token are taken by value because the coroutine outlives the
// call that started it; backend, order and outcome are pointers and must live until the task has
// ended.
QCoro::Task<> copyAndRecord(ServerBackend *backend, ExplorerEntry entry, QString target,
                            std::shared_ptr<CancelToken> token, QStringList *order, QString *outcome,
                            CopyProgress progress) {
    try {
        QCoro::Task<> copying = backend->copyFile(entry, target, progress, token, {});
        co_await std::move(copying);
        *outcome = QStringLiteral("done");
    } catch (const CopyCancelled &) {
        *outcome = QStringLiteral("cancelled");
    } catch (const std::exception &e) {
        *outcome = QString::fromUtf8(e.what());
    }
    // Reached after success, cancel and failure alike, so the order shows when the copy ended and
    // the outcome shows how.
    order->append(QStringLiteral("copy"));
}

// Catches nothing: a failed listing throws into the runSync that waits for it, and "list" is then
// not recorded.
QCoro::Task<> listAndRecord(ServerBackend *backend, QStringList *order) {
    QCoro::Task<QList<ExplorerEntry>> listing = backend->list(QString());
    co_await std::move(listing);
    order->append(QStringLiteral("list"));
}

// Each test body runs once per server, with a fresh fixture object each time, so the connection
// count starts at zero and the output folder is empty.
class ServerBackendTest : public ::testing::TestWithParam<const char *> {
protected:
    // A skip in SetUp keeps the test body from running. The folder is reset only after the check,
    // since a missing server leaves local empty.
    void SetUp() override {
        m_place = QString::fromLatin1(GetParam()) == QLatin1String("sftp") ? sshdPlace() : vsftpdPlace();
        if (!m_place.missing.isEmpty())
            GTEST_SKIP() << m_place.missing.toStdString();
        m_place.reset();
    }
    // Runs after a skipped test too. Its local is empty then, and QDir takes an empty path for the
    // working directory, so without the check the removal would hit whatever folder the test was
    // started in.
    void TearDown() override {
        if (m_place.missing.isEmpty())
            QDir(m_place.local).removeRecursively();
    }

    Place m_place;
    CountingFactory m_factory;
    QTemporaryDir m_out;
};

TEST_P(ServerBackendTest, ListingLeavesOutHousekeeping) {
    for (const char *folder : {"@eaDir", "#recycle", "lost+found", "Photos"})
        m_place.mkdir(QString::fromLatin1(folder));
    m_place.write(QStringLiteral(".DS_Store"), "x");
    ServerBackend backend(m_place.target, m_factory.options());
    const QList<ExplorerEntry> entries = test::runSync(backend.list(QString()));
    // An assertion that ends the test, because entries[0] is read right after it.
    ASSERT_EQ(pathsOf(entries), QStringList{QStringLiteral("Photos")});
    EXPECT_TRUE(entries[0].isDir);
    EXPECT_EQ(entries[0].kind, EntryKind::folder);
    // An existing folder with nothing in it answers with an empty list, not an error.
    EXPECT_EQ(pathsOf(test::runSync(backend.list(QStringLiteral("Photos")))), QStringList());
    EXPECT_EQ(*m_factory.made, 1) << "one connection serves every operation";
}

TEST_P(ServerBackendTest, AListingIsBoundedLikeTheWalks) {
    // More entries in one folder than any listing keeps.
    m_place.mkdir(QStringLiteral("many"));
    // Five entries more than the limit, so both the cut and the two numbers in the warning can be
    // checked. The folder is made once beforehand, and the files are opened directly so that
    // Place::write does not go through their parents every time.
    for (int i = 0; i < ServerBackend::kListingLimit + 5; ++i) {
        const QString path = m_place.local + QStringLiteral("/many/f%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        m_place.own(path);
    }
    // Emptied right before the listing, so that the warning compared below can only come from it.
    Log::instance().clear();
    ServerBackend backend(m_place.target, m_factory.options());
    const QList<ExplorerEntry> entries = test::runSync(backend.list(QStringLiteral("many")));
    EXPECT_EQ(entries.size(), ServerBackend::kListingLimit);
    EXPECT_EQ(test::logMessages("explorer", LogLevel::warn),
              QStringList{QStringLiteral("the listing of many was cut at %1 of its %2 entries")
                              .arg(ServerBackend::kListingLimit)
                              .arg(ServerBackend::kListingLimit + 5)});
}

TEST_P(ServerBackendTest, MediaWalkKeepsEightLevelsAndSkipsUnreadableFolders) {
    QString eight;
    // Gives "d1/d2/…/d8/". The photo directly in d8 is the deepest one the walk still returns; the
    // one in d9 lies a level too far.
    for (int level = 1; level <= 8; ++level)
        eight += QStringLiteral("d%1/").arg(level);
    m_place.write(eight + QStringLiteral("deep.jpg"), "8");
    m_place.write(eight + QStringLiteral("d9/deeper.jpg"), "9");
    m_place.write(QStringLiteral("top.mp4"), "v");
    m_place.write(QStringLiteral("notes.txt"), "t");
    m_place.write(QStringLiteral("@eaDir/thumb.jpg"), "h");
    m_place.write(QStringLiteral("locked/hidden.jpg"), "l");
    m_place.write(QStringLiteral("open/shown.cr2"), "r");
    // Done after hidden.jpg was written into the folder. Mode 0 shuts out the server's user; the
    // test opens the folder again at its end so that TearDown can empty it.
    ASSERT_EQ(::chmod(QFile::encodeName(m_place.local + QStringLiteral("/locked")).constData(), 0), 0);

    ServerBackend backend(m_place.target, m_factory.options());
    QStringList paths = pathsOf(test::runSync(backend.media()));
    // Sorted because the order in which the walk meets the folders is not what is being checked.
    paths.sort();
    EXPECT_EQ(paths, (QStringList{eight + QStringLiteral("deep.jpg"), QStringLiteral("open/shown.cr2"),
                                  QStringLiteral("top.mp4")}));
    EXPECT_EQ(*m_factory.made, 1) << "an unreadable folder does not drop the connection";
    ::chmod(QFile::encodeName(m_place.local + QStringLiteral("/locked")).constData(), 0755);
}

TEST_P(ServerBackendTest, CopyKeepsBytesAndTimeAndFeedsTheTapOnlyWhereStreamed) {
    // 3,145,745 bytes: many chunks, with a last one that does not fill a round block.
    const QByteArray bytes = patterned(3 * 1024 * 1024 + 17);
    m_place.write(QStringLiteral("Photos/IMG_1.JPG"), bytes);
    ServerBackend backend(m_place.target, m_factory.options());
    const ExplorerEntry entry = findEntry(test::runSync(backend.list(QStringLiteral("Photos"))), "IMG_1.JPG");
    ASSERT_TRUE(entry.modified.has_value());
    EXPECT_EQ(entry.size, bytes.size());

    // Held by the tap's function as well as by the test, so the buffer lives as long as either of
    // them.
    auto tapped = std::make_shared<QByteArray>();
    const QString target = m_out.filePath(QStringLiteral("IMG_1.JPG"));
    std::int64_t lastDone = 0;
    test::runSync(backend.copyFile(entry, target, [&](std::int64_t done, std::int64_t) { lastDone = done; },
                                   CancelToken::create(),
                                   [tapped](QByteArrayView chunk) { tapped->append(chunk.data(), chunk.size()); }));
    EXPECT_EQ(b3sum(target), b3sumOf(bytes));
    // The tap has to see exactly the copied bytes, or none at all. A caller may therefore take the
    // tap's hash for the file's only where the copy is streamed; elsewhere the target has to be
    // read again.
    if (m_place.streamsTap)
        EXPECT_EQ(b3sumOf(*tapped), b3sumOf(bytes));
    else
        EXPECT_TRUE(tapped->isEmpty());
    EXPECT_EQ(lastDone, bytes.size());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    // Brings the file's time to whole microseconds, the unit of the entry: 1700000000 s and
    // 123456789 ns become 1700000000123456. The comparison is with the time the listing gave,
    // since that is what the copy has to set.
    EXPECT_EQ(std::int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000, entry.modified->us);
    EXPECT_EQ(*m_factory.made, 1);
}

TEST_P(ServerBackendTest, AFileOfAnotherLengthThanListedChangedWhileRead) {
    const QByteArray bytes = patterned(64 * 1024);
    // The source is listed at 65,536 bytes and then replaced by 65,541, 1,000 or 0 bytes. Longer,
    // shorter and empty must all be refused.
    for (const QByteArray &now : {bytes + QByteArray("grown"), bytes.left(1000), QByteArray()}) {
        SCOPED_TRACE(now.size());
        m_place.write(QStringLiteral("Photos/IMG_2.JPG"), bytes);
        ServerBackend backend(m_place.target, m_factory.options());
        // The entry keeps the size of this moment. The rewrite below makes the server's file
        // differ from it, which is what the copy has to notice.
        const ExplorerEntry entry = findEntry(test::runSync(backend.list(QStringLiteral("Photos"))), "IMG_2.JPG");
        ASSERT_EQ(entry.size, bytes.size());
        m_place.write(QStringLiteral("Photos/IMG_2.JPG"), now);
        const QString target = m_out.filePath(QStringLiteral("IMG_2.JPG"));
        EXPECT_THROW(test::runSync(backend.copyFile(entry, target, {}, CancelToken::create(), {})), SourceChanged);
        // The connection stays good for the read again.
        m_place.write(QStringLiteral("Photos/IMG_2.JPG"), bytes);
        // The same old entry works again once the length matches, and the target left by the
        // failed try is overwritten.
        test::runSync(backend.copyFile(entry, target, {}, CancelToken::create(), {}));
        EXPECT_EQ(b3sum(target), b3sumOf(bytes));
    }
}

TEST_P(ServerBackendTest, ListingIssuedDuringACopyAnswersAfterIt) {
    // Large enough that the copy is still running when the listing is asked for.
    m_place.sparse(QStringLiteral("big.mov"), 64LL * 1024 * 1024);
    ServerBackend backend(m_place.target, m_factory.options());
    const ExplorerEntry entry = findEntry(test::runSync(backend.list(QString())), "big.mov");
    QStringList order;
    QString outcome;
    // A QCoro task starts running when it is called, not when it is awaited, so the copy is under
    // way before the listing is issued. The order of these two statements is the point of the
    // test.
    QCoro::Task<> copy = copyAndRecord(&backend, entry, m_out.filePath(QStringLiteral("big.mov")),
                                       CancelToken::create(), &order, &outcome, {});
    QCoro::Task<> list = listAndRecord(&backend, &order);
    // Waiting for the listing first is deliberate: the event loop drives both tasks, and "copy"
    // must already be recorded by the time the listing answers.
    test::runSync(std::move(list));
    test::runSync(std::move(copy));
    EXPECT_EQ(outcome, "done");
    EXPECT_EQ(order, (QStringList{QStringLiteral("copy"), QStringLiteral("list")}));
}

TEST_P(ServerBackendTest, CancelEndsALargeCopyQuicklyAndTheNextListingConnectsAnew) {
    // The copy must stop before half of this, 104,857,600 bytes, so the cancel has plenty of room
    // to show its effect.
    const std::int64_t size = 200LL * 1024 * 1024;
    m_place.sparse(QStringLiteral("huge.mov"), size);
    ServerBackend backend(m_place.target, m_factory.options());
    const ExplorerEntry entry = findEntry(test::runSync(backend.list(QString())), "huge.mov");
    ASSERT_EQ(*m_factory.made, 1);

    auto token = CancelToken::create();
    std::int64_t lastDone = 0;
    QStringList order;
    QString outcome;
    // Cancelled at its first progress, or after a moment for a reader that reports late.
    const auto cancelOnce = [&] {
        // Both the timer and the progress callback can get here; whichever comes second does
        // nothing.
        if (!token->cancelled())
            token->cancel();
    };
    // Tied to the test: a copy cancelled at its first progress ends the test before
    // this fires, and it must not reach the next test's locals.
    QObject scope;
    // The scope object is declared after all that cancelOnce refers to, so it is destroyed first
    // and takes the pending timer with it.
    QTimer::singleShot(300, &scope, cancelOnce);
    QCoro::Task<> copy = copyAndRecord(&backend, entry, m_out.filePath(QStringLiteral("huge.mov")), token, &order,
                                       &outcome, [&](std::int64_t done, std::int64_t) {
                                           lastDone = done;
                                           if (done > 0)
                                               cancelOnce();
                                       });
    test::runSync(std::move(copy));
    EXPECT_EQ(outcome, "cancelled");
    // Cut short: a cancel that waited for the copy would see the whole file go by.
    EXPECT_LT(lastDone, size / 2);

    // The backend stays usable after a cancel: the same object lists again, over a second
    // connection.
    EXPECT_EQ(pathsOf(test::runSync(backend.list(QString()))), QStringList{QStringLiteral("huge.mov")});
    EXPECT_EQ(*m_factory.made, 2) << "the cancel dropped the connection";
}

// The parameter becomes the last part of the test's name, and through testName also part of its
// folder's name.
INSTANTIATE_TEST_SUITE_P(Servers, ServerBackendTest, ::testing::Values("sftp", "ftp"),
                         [](const auto &info) { return std::string(info.param); });

// A refused login, on a server that asks for a password: each kind's own text.
TEST(ServerBackendLogin, WrongPasswordFailsWithTheTransportsTextAndTriesAgain) {
    // Holds only the servers that are here, so the test runs with one of them and is skipped only
    // when both are missing.
    std::vector<TransferTarget> targets;
    const Place sftp = sshdPlace();
    if (sftp.missing.isEmpty())
        targets.push_back(sftp.target.copyWith({.password = QStringLiteral("wrong")}));
    if (!test::fixtureDir("pyftpdlib").isEmpty())
        targets.push_back(TransferTarget(QStringLiteral("ftp-login"))
                              .copyWith({.name = QStringLiteral("FTP"),
                                         .kind = TargetKind::ftp,
                                         .host = QStringLiteral("127.0.0.1"),
                                         .port = test::fixtureValue("pyftpdlib", QStringLiteral("plain_port")).toInt(),
                                         .username = QStringLiteral("murnavelle"),
                                         .password = QStringLiteral("wrong"),
                                         .basePath = QStringLiteral("/")}));
    if (targets.empty())
        GTEST_SKIP() << "neither sshd nor pyftpdlib is here";
    for (const TransferTarget &target : targets) {
        SCOPED_TRACE(label(target.kind()).toStdString());
        // A bare transport is refused first, and its message is what the backend must pass on. The
        // test thus spells out no server's wording itself.
        std::unique_ptr<Transport> direct = buildTransport(target);
        const Result<void> refused = test::runSync(direct->connect());
        ASSERT_FALSE(refused.isOk());
        test::runSync(direct->close());

        CountingFactory factory;
        ServerBackend backend(target, factory.options());
        // Tried twice because a failed login must not be remembered: the count goes to 1 and then
        // to 2, with the same error each time.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            try {
                test::runSync(backend.list(QString()));
                ADD_FAILURE() << "a refused login listed";
            } catch (const FileSystemError &e) {
                EXPECT_EQ(e.message(), refused.message());
                // With no file involved, the error carries the host in place of a path.
                EXPECT_EQ(e.path(), "127.0.0.1");
            }
            EXPECT_EQ(*factory.made, attempt) << "each listing connects again";
        }
    }
}

// Needs no server: the kind alone decides, and the error names it by its label.
TEST(ServerBackendKinds, AKindWithoutAReaderCannotBeBrowsed) {
    const TransferTarget webdav = TransferTarget(QStringLiteral("dav")).copyWith(
        {.name = QStringLiteral("DAV"), .kind = TargetKind::webdav, .host = QStringLiteral("127.0.0.1")});
    ServerBackend backend(webdav);
    try {
        test::runSync(backend.list(QString()));
        ADD_FAILURE() << "WebDAV listed";
    } catch (const UnsupportedOperation &e) {
        EXPECT_STREQ(e.what(), "WebDAV can’t be browsed");
    }
}

TEST(ServerBackendCache, ExtensionKeepsOnlyShortPlainSuffixes) {
    // The suffix starts at the last dot, so "a.tar.gz" gives ".gz", and it keeps its case. Ten
    // characters after the dot still pass, eleven do not. A dot in a folder's name, as in "a.b/c",
    // does not count, and a space or a letter beyond ASCII drops the suffix altogether.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"IMG.JPG", ".JPG"}, {"a.tar.gz", ".gz"}, {"README", ""},       {"a.b/c", ""},
        {"x.", ""},          {"x.abcdefghij", ".abcdefghij"}, {"x.abcdefghijk", ""}, {"x.jp g", ""},
        {"x.é", ""}};
    for (const auto &[name, extension] : cases)
        EXPECT_EQ(ServerBackend::cacheExtension(QString::fromUtf8(name)), QString::fromUtf8(extension)) << name;
}

TEST(ServerBackendCache, KeyWritesAbsentValuesAsNullAndHashesOneBytePerCharacter) {
    ExplorerEntry entry;
    entry.path = QStringLiteral("Fotos/Café.jpg");
    entry.name = QStringLiteral("Café.jpg");
    // The fields are target id, path, size and time, joined by "|". An absent value still takes
    // its place as "null", so the fields never shift.
    EXPECT_EQ(ServerBackend::cacheKey(QStringLiteral("t1"), entry), "t1|Fotos/Café.jpg|null|null");
    entry.size = 1234;
    // Built from local time, as the key prints it, so the expected text holds in every time zone.
    // The 89 milliseconds are padded to "089".
    entry.modified = Timestamp::fromMs(QDateTime(QDate(2024, 5, 6), QTime(14, 3, 7, 89)).toMSecsSinceEpoch());
    const QString key = ServerBackend::cacheKey(QStringLiteral("t1"), entry);
    EXPECT_EQ(key, "t1|Fotos/Café.jpg|1234|2024-05-06 14:03:07.089");
    // "é" is U+00E9: its one byte, not UTF-8's two nor Latin-1's "?" for wider characters.
    QByteArray bytes = key.toLatin1();
    EXPECT_EQ(ServerBackend::cacheFileName(QStringLiteral("t1"), entry),
              QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex()) + ".jpg");
    entry.path = QStringLiteral("Ω.jpg"); // U+03A9: its low byte is 0xA9
    // Writes the expected bytes by hand, since toLatin1 would turn the omega into "?". Section 3
    // of the earlier key is its time, the part after the third "|", which is unchanged here.
    const QByteArray omega = QByteArray("t1|\xa9.jpg|1234|") + key.section(QLatin1Char('|'), 3).toLatin1();
    EXPECT_EQ(ServerBackend::cacheFileName(QStringLiteral("t1"), entry),
              QString::fromLatin1(QCryptographicHash::hash(omega, QCryptographicHash::Sha1).toHex()) + ".jpg");
}

// Previews: only small pictures are fetched, once, into the cache, and handed to the host.
TEST(ServerBackendThumbnails, SmallPicturesDownloadOnceIntoTheCache) {
    // Not part of the fixture, so the test resets the folder here and removes it on its last line.
    Place place = sshdPlace();
    if (!place.missing.isEmpty())
        GTEST_SKIP() << place.missing.toStdString();
    place.reset();
    const QByteArray picture = patterned(4096);
    place.write(QStringLiteral("IMG_2.JPG"), picture);

    QStringList asked;
    // Plays the host: it opens the path it is given during the call and notes whether the bytes
    // are the picture's. A request thus reads "path px same", with 1 for a match, which proves
    // that the download was complete before the host was asked.
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method != "file.thumbnail")
            return false;
        const QString path = *call.arguments["path"].string();
        QFile cached(path);
        const bool same = cached.open(QIODevice::ReadOnly) && cached.readAll() == picture;
        asked << QStringLiteral("%1 %2 %3").arg(path).arg(*call.arguments["px"].integer()).arg(same);
        r.success(QByteArray("\xff\xd8jpeg"));
        return true;
    });
    CountingFactory factory;
    QTemporaryDir cache;
    const QString folder = cache.filePath(QStringLiteral("server-thumbs"));
    ServerBackend backend(place.target, factory.options(rig.system.get(), folder));

    // Three entries that must be turned down before any connection is made: a 50 MiB scan, a video
    // of only 1,000 bytes, and a picture whose size is unknown.
    ExplorerEntry tiff;
    tiff.path = tiff.name = QStringLiteral("scan.tif");
    tiff.kind = entryKindFor(tiff.name);
    tiff.size = 50LL * 1024 * 1024;
    ExplorerEntry video;
    video.path = video.name = QStringLiteral("clip.mov");
    video.kind = entryKindFor(video.name);
    video.size = 1000;
    ExplorerEntry unsized;
    unsized.path = unsized.name = QStringLiteral("IMG_2.JPG");
    unsized.kind = EntryKind::image;
    for (const ExplorerEntry &entry : {tiff, video, unsized})
        EXPECT_EQ(test::runSync(backend.thumbnail(entry, 320)), std::nullopt) << entry.name.toStdString();
    EXPECT_EQ(*factory.made, 0) << "nothing was fetched";
    EXPECT_TRUE(asked.isEmpty());

    // Taken from a real listing because the size and time in the entry are part of the cache key.
    const ExplorerEntry photo = findEntry(test::runSync(backend.list(QString())), "IMG_2.JPG");
    EXPECT_EQ(test::runSync(backend.thumbnail(photo, 320)), QByteArray("\xff\xd8jpeg"));
    // Gone from the server: the second preview comes from the cache alone.
    QFile::remove(place.local + QStringLiteral("/IMG_2.JPG"));
    // Asks for another pixel size on purpose: the key does not hold it, so both sizes are made
    // from the one cached download.
    EXPECT_EQ(test::runSync(backend.thumbnail(photo, 1600)), QByteArray("\xff\xd8jpeg"));

    // The expected name comes from the sha1sum tool, independent of the backend's own hashing. Id
    // and path are plain ASCII here, so UTF-8 yields the same bytes as one byte per character. The
    // tool prints the hash, then a space, so the first section is the hash.
    const QString sha1 = QString::fromLatin1(test::toolOutput(QStringLiteral("sha1sum"), {},
                                                              ServerBackend::cacheKey(place.target.id(), photo).toUtf8()))
                             .section(QLatin1Char(' '), 0, 0);
    ASSERT_EQ(sha1.size(), 40) << sha1.toStdString();
    const QString cacheFile = folder + QLatin1Char('/') + sha1 + QStringLiteral(".JPG");
    EXPECT_EQ(asked, (QStringList{cacheFile + QStringLiteral(" 320 1"), cacheFile + QStringLiteral(" 1600 1")}));
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    // Exactly one file: no second download and no partial one left beside it.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{QFileInfo(cacheFile).fileName()});
    QDir(place.local).removeRecursively();
}

} // namespace
