/*
 * Drives the receive server's controller against a fake server that only binds a loopback socket,
 * a fake discovery that writes down its calls, and an in-memory keychain. A start checks the port
 * and the password, binds the server, then refreshes and starts discovery, and shows as running
 * only once all of that has worked. Failures come back as text and are also logged, so tests
 * compare both. The log is shared by the process and is cleared by every new rig.
 */
#include "app/core/log.h"
#include "app/state/receive/receive_password_controller.h"
#include "app/state/receive/server_controller.h"
#include "app/state/settings/settings_controller.h"

#include "mv_test/fake_secure_store.h"
#include "mv_test/async.h"
#include "mv_test/free_port.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "../../services/server/qt_printers.h"

#include <stdexcept>

namespace mv {
namespace {

using test::runSync;

// A receive server that binds a real socket on loopback, and nothing more.
class FakeReceiveServer : public ReceiveServerApi {
public:
    // Holds failed attempts too, so an empty list proves that the controller stopped before
    // reaching the server.
    QList<StartOptions> starts;
    int stops = 0;

    // The attempt is recorded before binding. The new socket is kept only once it listens, so
    // after a throw `bound()` is false.
    QCoro::Task<> start(StartOptions options) override {
        starts << options;
        // Frees the old socket first; otherwise a restart on the same port would collide with
        // itself.
        m_tcp.reset();
        auto tcp = std::make_unique<QTcpServer>();
        if (!tcp->listen(QHostAddress::LocalHost, static_cast<quint16>(options.port)))
            throw std::runtime_error(tcp->errorString().toStdString());
        m_tcp = std::move(tcp);
        co_return;
    }
    // Counts each call, even when nothing is bound.
    QCoro::Task<> stop() override {
        ++stops;
        m_tcp.reset();
        co_return;
    }
    bool bound() const override { return m_tcp != nullptr; }
    // Built from the port the socket really has, not from the one asked for.
    std::optional<QString> address() const override {
        if (!m_tcp)
            return std::nullopt;
        return QStringLiteral("http://127.0.0.1:%1").arg(m_tcp->serverPort());
    }
    // Loses the socket without a call to `stop`, then signals, as a server that fails on its own
    // would. The socket goes first, so listeners already find it unbound.
    void dropConnection() {
        m_tcp.reset();
        Q_EMIT receivedChanged();
    }

private:
    std::unique_ptr<QTcpServer> m_tcp;
};

// Writes all calls into one list, so tests can compare their order as well as their arguments.
class FakeDiscovery : public PeerDiscoveryApi {
public:
    QStringList calls;
    std::optional<std::string> startError; // thrown by start when set
    QCoro::Task<> refreshInterfaces() override {
        calls << "refresh";
        co_return;
    }
    QCoro::Task<> start(bool announce, bool passwordFlag, QString id, QString name, int port) override {
        // Flags print as 1 or 0, giving "start announce=1 password=0 id1 Desk 5000". It is noted
        // before the possible throw, so a failed start is listed too.
        calls << QStringLiteral("start announce=%1 password=%2 %3 %4 %5")
                     .arg(announce)
                     .arg(passwordFlag)
                     .arg(id, name)
                     .arg(port);
        if (startError)
            throw std::runtime_error(*startError);
        co_return;
    }
    QCoro::Task<> stop() override {
        calls << "stop";
        co_return;
    }
    void probe() override { calls << "probe"; }
    QList<Peer> current() const override { return {}; }
};

// Takes the settings by value into its own coroutine frame, so the task does not depend on the
// captures of the lambda that calls it.
QCoro::Task<AppSettings> given(AppSettings settings) { co_return settings; }
QCoro::Task<> ignored(AppSettings) { co_return; }

// Keeps only errors tagged "server". Comparing the result with a list of one therefore also proves
// that nothing else failed.
QStringList serverErrors() {
    QStringList out;
    for (const LogEntry &e : Log::instance().entries())
        if (e.tag == "server" && e.level == LogLevel::error)
            out << e.message;
    return out;
}

// A server controller over fakes, with the given settings loaded.
struct Rig {
    // Settings are loaded here but the password is not: a test first prepares `secrets` and then
    // calls `password->load()` itself. Without `marks`, the password controller has no note of
    // whether one was set.
    explicit Rig(const AppSettings &stored, bool withServer = true, std::optional<PreferenceStore> marks = std::nullopt) {
        Log::instance().clear();
        SettingsController::Deps deps;
        deps.load = [stored] { return given(stored); };
        deps.save = [](AppSettings s) { return ignored(std::move(s)); };
        settings = std::make_unique<SettingsController>(std::move(deps));
        runSync(settings->load());
        password = std::make_unique<ReceivePasswordController>(secrets, std::move(marks));
        // Gets bare pointers to the other members; a null server stands for an empty slot.
        controller = std::make_unique<ServerController>(ServerController::Deps{
            settings.get(), password.get(), withServer ? &server : nullptr, &discovery, [] { return QStringLiteral("id1"); }});
    }
    std::shared_ptr<test::FakeSecureStore> secrets = std::make_shared<test::FakeSecureStore>();
    FakeReceiveServer server;
    FakeDiscovery discovery;
    std::unique_ptr<SettingsController> settings;
    std::unique_ptr<ReceivePasswordController> password;
    // Declared last and so destroyed first, before the objects it points to.
    std::unique_ptr<ServerController> controller;
};

// Leaves the password requirement at its default; tests that need it change the result.
AppSettings serverSettings(int port, bool discoverable = true) {
    return AppSettings::defaults().copyWith(
        {.serverPort = port, .serverUsername = "me", .discoverable = discoverable, .deviceName = "Desk"});
}

TEST(ServerController, PortInUse) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const int port = holder.serverPort();
    // A second bind to the taken port yields the system's own wording, so the expected text fits
    // whatever platform runs the test.
    QTcpServer second;
    ASSERT_FALSE(second.listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
    const QString osError = second.errorString();

    Rig rig(serverSettings(port));
    const std::optional<QString> result = runSync(rig.controller->start());
    EXPECT_EQ(result, QStringLiteral("Could not open port %1: %2").arg(port).arg(osError));
    EXPECT_EQ(serverErrors(), QStringList{"start failed: " + osError});
    EXPECT_FALSE(rig.controller->state().running);
    EXPECT_EQ(rig.server.starts.size(), 1);
    // Binding comes before discovery, so a refused port leaves discovery untouched.
    EXPECT_TRUE(rig.discovery.calls.isEmpty());
}

TEST(ServerController, PortOutOfRangeNeverReachesTheServer) {
    // These lie just outside 1 to 65535. Cast to 16 bits, 65536 would become 0, which asks the
    // system for any free port, and -1 would become 65535.
    for (const int port : {0, -1, 65536}) {
        Rig rig(serverSettings(port));
        EXPECT_EQ(runSync(rig.controller->start()),
                  QStringLiteral("Could not open port %1: the port must be between 1 and 65535").arg(port));
        EXPECT_EQ(serverErrors(), QStringList{"start failed: the port must be between 1 and 65535"});
        EXPECT_TRUE(rig.server.starts.isEmpty());
        EXPECT_FALSE(rig.controller->state().running);
    }
}

TEST(ServerController, StartAndStopKeepDiscoveryInStep) {
    for (const bool discoverable : {true, false}) {
        SCOPED_TRACE(discoverable ? "discoverable" : "not discoverable");
        const int port = test::freeListenPort();
        Rig rig(serverSettings(port, discoverable));

        runSync(rig.controller->restartIfRunning());
        EXPECT_TRUE(rig.server.starts.isEmpty() && rig.server.stops == 0) << "not running: nothing to restart";

        EXPECT_EQ(runSync(rig.controller->start()), std::nullopt);
        EXPECT_EQ(rig.controller->state(), (ServerState{true, QStringLiteral("http://127.0.0.1:%1").arg(port)}));
        const ReceiveServerApi::StartOptions &options = rig.server.starts.value(0);
        EXPECT_EQ(options.name, QStringLiteral("Desk"));
        EXPECT_EQ(options.userName, QStringLiteral("me"));
        EXPECT_EQ(options.port, port);
        // Discovery is started even when the device is not discoverable, only with announce=0.
        const QString announce = QStringLiteral("start announce=%1 password=0 id1 Desk %2").arg(discoverable).arg(port);
        EXPECT_EQ(rig.discovery.calls, (QStringList{"refresh", announce}));

        rig.discovery.calls.clear();
        runSync(rig.controller->stop());
        EXPECT_FALSE(rig.controller->state().running);
        EXPECT_EQ(rig.server.stops, 1);
        // Stopping does not always end discovery: a discoverable device goes on with announce=0,
        // while the other one stops it.
        const QString afterStop =
            discoverable ? QStringLiteral("start announce=0 password=0 id1 Desk %1").arg(port) : QStringLiteral("stop");
        EXPECT_EQ(rig.discovery.calls, (QStringList{"refresh", afterStop}));
    }
}

// Discovery fails after the port is already open, so the controller has to undo the bind itself
// before it reports the error.
TEST(ServerController, FailedAnnouncementLeavesTheStateAndClosesThePort) {
    const int port = test::freeListenPort();
    Rig rig(serverSettings(port));
    rig.discovery.startError = "no usable interface";
    int published = 0;
    // Counts each change the controller publishes; it must stay 0 so that no listener sees a
    // running state that is then taken back.
    QObject::connect(rig.controller.get(), &ProviderBase::changed, [&] { ++published; });

    EXPECT_EQ(runSync(rig.controller->start()), QStringLiteral("Could not open port %1: no usable interface").arg(port));
    EXPECT_EQ(serverErrors(), QStringList{"start failed: no usable interface"});
    EXPECT_EQ(published, 0) << "running was published before every step succeeded";
    EXPECT_FALSE(rig.controller->state().running);
    EXPECT_EQ(rig.server.stops, 1);
    EXPECT_FALSE(rig.server.bound()) << "the port stayed open after a start that reported failure";
    // The port is free again: a second attempt, with discovery working, succeeds.
    rig.discovery.startError.reset();
    EXPECT_EQ(runSync(rig.controller->start()), std::nullopt);
    EXPECT_TRUE(rig.controller->state().running);
}

TEST(ServerController, StateFollowsTheServer) {
    Rig rig(serverSettings(test::freeListenPort()));
    ASSERT_EQ(runSync(rig.controller->start()), std::nullopt);
    // Unlike the restart of a stopped server, this one really starts again, on the same port.
    runSync(rig.controller->restartIfRunning());
    EXPECT_EQ(rig.server.starts.size(), 2);
    EXPECT_TRUE(rig.controller->state().running);
    rig.server.dropConnection();
    // The default state has neither the running flag nor an address, so a stale address would fail
    // here.
    EXPECT_EQ(rig.controller->state(), ServerState{});
}

TEST(ServerController, ReceivePassword) {
    const AppSettings required = serverSettings(test::freeListenPort()).copyWith({.serverRequiresPassword = true});
    {
        // An unreadable keychain: starting would open the server to everyone.
        Rig rig(required);
        // Set before the load, because the failed read is what marks the password as unreadable.
        rig.secrets->failingReads = {ReceivePasswordController::kKey};
        runSync(rig.password->load());
        const std::optional<QString> result = runSync(rig.controller->start());
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, "The receive password cannot be read from the keyring, so receiving stays off.");
        // The log has the same reason as the returned text, but after a prefix, in lower case and
        // without the full stop.
        EXPECT_EQ(serverErrors(),
                  QStringList{"start failed: the receive password cannot be read from the keyring, so receiving stays off"});
        EXPECT_TRUE(rig.server.starts.isEmpty());
    }
    {
        // Whether a password is set is noted beside the settings: with none ever set,
        // an unreadable keychain holds no secret to protect, and the server starts.
        QTemporaryDir dir;
        // Shared by the five rigs below, whose order matters: each brings a new, empty keychain,
        // while the note left by one is found by the next.
        const PreferenceStore marks(dir.filePath("murnavelle.conf"));
        {
            Rig rig(required, true, marks);
            rig.secrets->failingReads = {ReceivePasswordController::kKey};
            runSync(rig.password->load());
            EXPECT_FALSE(rig.password->unreadable());
            EXPECT_EQ(runSync(rig.controller->start()), std::nullopt);
            // The server starts with an empty password even though the settings require one.
            EXPECT_EQ(rig.server.starts.value(0).password, QString());
        }
        // Set once with a working keychain, the note says so; then unreadable: it stays off.
        {
            Rig rig(required, true, marks);
            runSync(rig.password->load());
            runSync(rig.password->set("s3cret-pass"));
            EXPECT_EQ(runSync(marks.getBool(ReceivePasswordController::kSetKey)), true);
        }
        {
            Rig rig(required, true, marks);
            // This keychain is new, so only the note in the file can tell the controller that a
            // password was set.
            rig.secrets->failingReads = {ReceivePasswordController::kKey};
            runSync(rig.password->load());
            EXPECT_TRUE(rig.password->unreadable());
            EXPECT_TRUE(runSync(rig.controller->start()).has_value());
            EXPECT_TRUE(rig.server.starts.isEmpty());
        }
        // Cleared: noted as none once it is gone from the keychain.
        {
            Rig rig(required, true, marks);
            runSync(rig.password->load());
            // An empty string clears the password; the note must then turn from true to false.
            runSync(rig.password->set(QString()));
            EXPECT_EQ(runSync(marks.getBool(ReceivePasswordController::kSetKey)), false);
        }
        // A password read from the keychain corrects a note that says otherwise.
        {
            Rig rig(required, true, marks);
            // The note says none after the previous block, yet a successful read outweighs it and
            // turns it back to true.
            rig.secrets->items[ReceivePasswordController::kKey] = "from-an-older-version";
            runSync(rig.password->load());
            EXPECT_EQ(runSync(marks.getBool(ReceivePasswordController::kSetKey)), true);
        }
        // Looks at the raw file, since the note may say that a password is set but must not carry
        // its text.
        QFile conf(marks.filePath());
        ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
        const QByteArray stored = conf.readAll();
        EXPECT_FALSE(stored.contains("s3cret-pass"));
        EXPECT_FALSE(stored.contains("from-an-older-version"));
    }
    {
        // No note is kept here; the password that was read must reach the server, and discovery
        // must announce that one is needed.
        Rig rig(required);
        rig.secrets->items[ReceivePasswordController::kKey] = "s3cret-pass";
        runSync(rig.password->load());
        EXPECT_EQ(runSync(rig.controller->start()), std::nullopt);
        EXPECT_EQ(rig.server.starts.value(0).password, QStringLiteral("s3cret-pass"));
        EXPECT_TRUE(rig.server.starts.value(0).passwordRequired);
        // Entry 0 is the refresh, so the announcement is entry 1.
        EXPECT_TRUE(rig.discovery.calls.value(1).contains("password=1"));
        for (const LogEntry &e : Log::instance().entries())
            EXPECT_FALSE(e.message.contains("s3cret-pass"));
    }
}

// A null server must give an answer in words, not a crash, and leave the state as not running.
TEST(ServerController, NoServerInItsSlot) {
    Rig rig(serverSettings(test::freeListenPort()), /*withServer=*/false);
    EXPECT_EQ(runSync(rig.controller->start()), QStringLiteral("The receive server is not available"));
    EXPECT_FALSE(rig.controller->state().running);
}

// Asking twice must give the same id. Parsing in base 36 accepts capitals too, so lower case needs
// a check of its own.
TEST(ServerController, SelfIdIsFixedBase36) {
    const QString id = selfPeerId();
    EXPECT_EQ(selfPeerId(), id);
    bool ok = false;
    EXPECT_GT(id.toLongLong(&ok, 36), 1'600'000'000'000'000LL);
    EXPECT_TRUE(ok);
    EXPECT_EQ(id, id.toLower());
}

} // namespace
} // namespace mv
