// The registry's backends against real servers: a server destination's connection
// ends with its last holder, a copy outlives its source, and a peer's password goes
// only to the address it was typed for (two receive servers on loopback).

#include "app/services/explorer/peer_backend.h"
#include "app/services/explorer/server_backend.h"
#include "app/services/media/media_library.h"
#include "app/services/server/server_hooks.h"
#include "app/state/devices/source_registry.h"

#include "mv_test/fake_photo_library.h"
#include "mv_test/fixture.h"
#include "mv_test/temp_home.h"
#include "mv_test/tool_output.h"
#include "server_rig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace mv;
using namespace mv::test;

namespace {

// The initialiser runs before main, so the environment is registered in time for the first test.
// GoogleTest owns the object and deletes it.
const auto *const kHome = ::testing::AddGlobalTestEnvironment(new test::TempHomeEnvironment);

// Returns a shared pointer of its own, so the caller becomes a holder and can keep a backend alive
// after the cache has let go of it. Null when no source has the id.
std::shared_ptr<ExplorerBackend> backendOf(const QList<ExplorerSource> &sources, const QString &id) {
    for (const ExplorerSource &s : sources)
        if (s.id == id)
            return s.backend;
    return nullptr;
}

// This process's established connections to the port, as ss sees them (a test that
// counts none also checks that ss sees one where there is one).
int connectionsTo(int port) {
    // Filtering on the destination port picks the client ends only; the server's end of the same
    // connection has that port as its source.
    const QByteArray out = toolOutput(QStringLiteral("ss"), {QStringLiteral("-Htnp"), QStringLiteral("state"),
                                                             QStringLiteral("established"), QStringLiteral("dst"),
                                                             QStringLiteral("127.0.0.1:%1").arg(port)});
    // The comma closes the number, so that pid 12 does not match a line with pid=123.
    const QString mine = QStringLiteral("pid=%1,").arg(::getpid());
    int count = 0;
    for (const QString &line : QString::fromLocal8Bit(out).split(QLatin1Char('\n')))
        if (line.contains(mine))
            ++count;
    return count;
}

// A folder on the fixture's SSH server and the target that points at it. When `missing` holds a
// reason the rest is not set up, so a test must check it first and skip.
struct SshdSource {
    QString missing;
    TransferTarget target{QStringLiteral("nas")};
    QString local;
    int port = 0;

    SshdSource() {
        if (fixtureDir("sshd").isEmpty()) {
            missing = QStringLiteral("the sshd fixture did not run (start the test through ctest)");
            return;
        }
        missing = fixtureValue("sshd", QStringLiteral("skip"));
        if (!missing.isEmpty())
            return;
        // Named after the running test, so tests on the same server do not see each other's files.
        // What an earlier run left there is removed before the folder is made.
        const QString folder = QStringLiteral("registry-") +
                               QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        local = fixtureValue("sshd", QStringLiteral("root")) + QLatin1Char('/') + folder;
        QDir(local).removeRecursively();
        QDir().mkpath(local);
        giveToUser(local);
        port = fixtureValue("sshd", QStringLiteral("port")).toInt();
        // The same folder goes by two paths: `local` is where this process writes, and basePath is
        // where the server finds it.
        target = TransferTarget(QStringLiteral("nas")).copyWith(
            {.name = QStringLiteral("NAS"),
             .kind = TargetKind::sftp,
             .host = QStringLiteral("127.0.0.1"),
             .port = port,
             .username = fixtureValue("sshd", QStringLiteral("user")),
             .password = fixtureValue("sshd", QStringLiteral("password")),
             .basePath = fixtureValue("sshd", QStringLiteral("server_root")) + QLatin1Char('/') + folder});
    }
    ~SshdSource() {
        // Empty when the constructor returned early, and then there is nothing to remove.
        if (!local.isEmpty())
            QDir(local).removeRecursively();
    }
    // What this process creates belongs to its own user, so it is handed to the uid and gid the
    // fixture names.
    void giveToUser(const QString &path) const {
        ::chown(QFile::encodeName(path).constData(), fixtureValue("sshd", QStringLiteral("uid")).toUInt(),
                fixtureValue("sshd", QStringLiteral("gid")).toUInt());
    }
    // Resizing sets the length without writing data, so a large file costs little time or disk. A
    // failed ASSERT leaves only this function, not the test that called it.
    void sparse(const QString &name, qint64 size) const {
        QFile file(local + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(size));
        file.close();
        giveToUser(file.fileName());
    }
};

// The backend, entry and target are taken by value, so the coroutine's frame keeps its own copies
// and the caller may let go of its backend mid-copy. `outcome` is a plain pointer and must outlive
// the task.
QCoro::Task<> copyThenRecord(std::shared_ptr<ExplorerBackend> backend, ExplorerEntry entry, QString target,
                             QString *outcome) {
    // A failure becomes text in `outcome`, so the test compares one string instead of catching an
    // exception.
    try {
        QCoro::Task<> copying = backend->copyFile(entry, target, {}, CancelToken::create(), {});
        co_await std::move(copying);
        *outcome = QStringLiteral("done");
    } catch (const std::exception &e) {
        *outcome = QString::fromUtf8(e.what());
    }
}

TEST(RegistryBackends, ADroppedServerBackendEndsItsConnectionWithItsLastHolder) {
    SshdSource nas;
    if (!nas.missing.isEmpty())
        GTEST_SKIP() << nas.missing.toStdString();
    BackendCache cache;
    SourceInputs in;
    in.targets = {nas.target};
    std::shared_ptr<ExplorerBackend> first = backendOf(buildSources(in, cache), QStringLiteral("srv:nas"));
    ASSERT_TRUE(first);
    // Listing is what opens the connection that the next line counts.
    runSync(first->list(QString()));
    EXPECT_EQ(connectionsTo(nas.port), 1);

    // A new name alone keeps the backend, and with it the open connection; a new port, further
    // down, makes another one.
    in.targets = {nas.target.copyWith({.name = QStringLiteral("Renamed NAS")})};
    EXPECT_EQ(backendOf(buildSources(in, cache), QStringLiteral("srv:nas")), first);

    in.targets = {nas.target.copyWith({.port = nas.port + 1})};
    EXPECT_NE(backendOf(buildSources(in, cache), QStringLiteral("srv:nas")), first);
    // The cache has replaced its entry, so `first` is now the last holder. Only the old port is
    // counted, so the new backend cannot blur the number.
    EXPECT_EQ(connectionsTo(nas.port), 1) << "held by the test, the old backend keeps its connection";
    first.reset();
    // The connection may take a while to close, so events are processed until ss no longer lists
    // it.
    EXPECT_TRUE(processEventsUntil([&] { return connectionsTo(nas.port) == 0; }, std::chrono::seconds(60)))
        << "the old backend's connection outlived it";
}

TEST(RegistryBackends, ACopyOutlivesItsSource) {
    SshdSource nas;
    if (!nas.missing.isEmpty())
        GTEST_SKIP() << nas.missing.toStdString();
    nas.sparse(QStringLiteral("clip.mov"), 48LL * 1024 * 1024);
    BackendCache cache;
    SourceInputs in;
    in.targets = {nas.target};
    std::shared_ptr<ExplorerBackend> backend = backendOf(buildSources(in, cache), QStringLiteral("srv:nas"));
    const QList<ExplorerEntry> entries = runSync(backend->list(QString()));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(connectionsTo(nas.port), 1) << "the listing's connection is not seen";

    QTemporaryDir out;
    QString outcome;
    // A QCoro task starts at once and runs to its first suspension, so the copy is already under
    // way when the lines below take its source away.
    QCoro::Task<> copy = copyThenRecord(backend, entries[0], out.filePath(QStringLiteral("clip.mov")), &outcome);
    backend.reset();
    in.targets = {}; // the destination was deleted while the copy runs
    EXPECT_TRUE(buildSources(in, cache).isEmpty());
    // With the cache empty and the local pointer reset, the coroutine's own copy is what keeps the
    // backend alive.
    EXPECT_TRUE(cache.keys().isEmpty());
    // Drives the copy to its end. Once its frame is gone no holder is left, and the connection has
    // to close as well.
    runSync(std::move(copy));
    EXPECT_EQ(outcome, "done");
    EXPECT_EQ(QFileInfo(out.filePath(QStringLiteral("clip.mov"))).size(), 48LL * 1024 * 1024);
    EXPECT_TRUE(processEventsUntil([&] { return connectionsTo(nas.port) == 0; }, std::chrono::seconds(60)));
}

ReceiveServerConfig configAt(const QString &address) {
    ReceiveServerConfig config;
    config.bindAddress = address;
    return config;
}

// A receive server on `address` asking for `password`, sharing a small library.
struct SharingPeer {
    // The order of these members matters: the library is built from the fake, and on destruction
    // the server rig goes first, then the library, then the fake.
    std::shared_ptr<photolib::FakePhotoLibrary> fake = std::make_shared<photolib::FakePhotoLibrary>();
    MediaLibrary media{fake};
    ServerRig rig;

    SharingPeer(const QString &address, int port, const QString &password)
        : rig(ServerRig::unstarted(), configAt(address)) {
        fake->setPermission(photolib::PermissionState::authorized);
        fake->addAlbum(QStringLiteral("all"), QStringLiteral("All Photos"), true);
        // Installed while the server is still unstarted, so the hooks are in place before the
        // first request can arrive.
        server::installServerHooks(rig.server(), media);
        ReceiveServerApi::StartOptions options = ServerRig::openOptions(QStringLiteral("Desk"));
        options.port = port;
        options.password = password;
        options.passwordRequired = true;
        options.librarySharing = true;
        rig.start(options);
    }
};

TEST(RegistryBackends, APeersPasswordGoesOnlyToTheAddressItWasTypedFor) {
    // All of 127.0.0.0/8 is loopback on Linux: the second server needs no setup.
    const QString password = QStringLiteral("s3cret");
    SharingPeer home(QStringLiteral("127.0.0.1"), 0, password);
    // Port 0 lets the system choose, so the real port is read back. The second server takes the
    // same one, leaving the address as the only difference.
    const int port = home.rig.server().port();
    // It has the same password on purpose: were the password sent here, the listing would succeed.
    // The exception expected below therefore shows that it was not sent.
    SharingPeer elsewhere(QStringLiteral("127.0.0.2"), port, password);
    ASSERT_EQ(elsewhere.rig.server().port(), port);

    Peer x;
    x.id = QStringLiteral("x");
    x.name = QStringLiteral("Desk");
    x.platform = QStringLiteral("linux");
    x.host = QStringLiteral("127.0.0.1");
    x.port = port;
    x.passwordRequired = true;

    BackendCache cache;
    SourceInputs in;
    in.peers = {x};
    in.credentials = withCredentials({}, x, QStringLiteral("murnavelle"), password);
    EXPECT_NO_THROW(runSync(backendOf(buildSources(in, cache), QStringLiteral("peer:x"))->list(QString())));

    Peer moved = x;
    // The id stays "x", so a lookup by id alone would still find the password.
    moved.host = QStringLiteral("127.0.0.2");
    in.peers = {moved};
    EXPECT_THROW(runSync(backendOf(buildSources(in, cache), QStringLiteral("peer:x"))->list(QString())),
                 PeerAuthRequired);

    // Back at its first address the peer is let in again without retyping, so the move did not
    // wipe the stored password.
    in.peers = {x};
    EXPECT_NO_THROW(runSync(backendOf(buildSources(in, cache), QStringLiteral("peer:x"))->list(QString())));
}

} // namespace
