/*
 * Brings the receive server up and down and has discovery follow. A start checks the port, the
 * server and the password before it touches anything, then starts the server, announces it and
 * publishes the running state. If the announcement fails, the server is taken down again. A stop
 * runs in the same order: the server, then the announcement, then the state.
 */
#include "app/state/receive/server_controller.h"

#include "app/core/log.h"
#include "app/state/receive/receive_password_controller.h"
#include "app/state/settings/settings_controller.h"

namespace mv {

const QString kPasswordUnreadable =
    QStringLiteral("the receive password cannot be read from the keyring, so receiving stays off");

// The server is held through a QPointer, which turns null when the object is destroyed, so the
// null checks below also cover a server that has gone since.
ServerController::ServerController(Deps deps, QObject *parent)
    : StateHolder<ServerState>(ServerState{}, parent), m_deps(std::move(deps)), m_server(m_deps.server) {
    if (m_server)
        connect(m_server, &ReceiveServerApi::receivedChanged, this,
                [this] { publish(ServerState{m_server->bound(), m_server->address()}); });
}

QCoro::Task<std::optional<QString>> ServerController::start() {
    // A copy, so the port, the name and the other options stay one consistent set even if the
    // settings change during an await.
    const AppSettings settings = m_deps.settings->state();
    const int port = settings.serverPort();
    // Logs the bare reason and returns the sentence for the user: port 70000 gives "Could not open
    // port 70000: the port must be between 1 and 65535".
    const auto failed = [port](const QString &reason) {
        Log::e(QStringLiteral("server"), QStringLiteral("start failed: %1").arg(reason));
        return std::optional<QString>(QStringLiteral("Could not open port %1: %2").arg(port).arg(reason));
    };
    // Port 0 would bind a random port while peers are told 0.
    if (port < 1 || port > 65535)
        co_return failed(QStringLiteral("the port must be between 1 and 65535"));
    if (!m_server)
        co_return std::optional<QString>(QStringLiteral("The receive server is not available"));
    const QString password = m_deps.password ? m_deps.password->state() : QString();
    if (settings.serverRequiresPassword() && m_deps.password && m_deps.password->unreadable()) {
        // With the password unknown the server would be open to everyone. (When none
        // was ever set, there is nothing to read and the server starts open, as set.)
        Log::e(QStringLiteral("server"), QStringLiteral("start failed: %1").arg(kPasswordUnreadable));
        co_return std::optional<QString>(kPasswordUnreadable.at(0).toUpper() + kPasswordUnreadable.mid(1) +
                                         QLatin1Char('.'));
    }

    QString error;
    // Tells a server that never started from one that runs but could not be announced; only the
    // second has to be undone.
    bool serverStarted = false;
    try {
        ReceiveServerApi::StartOptions options{settings.deviceName(), password, port,
                                               settings.serverRequiresPassword(), settings.shareLibrary(),
                                               settings.serverUsername()};
        QCoro::Task<> starting = m_server->start(std::move(options));
        co_await std::move(starting);
        serverStarted = true;
        QCoro::Task<> announcing = announce(true);
        co_await std::move(announcing);
        // Only now: a failed step leaves the state as it was.
        publish(ServerState{true, m_server->address()});
        co_return std::nullopt;
    } catch (const std::exception &e) {
        // C++ forbids co_await inside a catch handler, so the text is saved here and the undoing
        // waits until after the block.
        error = QString::fromUtf8(e.what());
    }
    if (serverStarted) {
        // The caller is told the start failed, so no server may stay open behind it.
        QCoro::Task<> undoing = stopQuietly();
        co_await std::move(undoing);
    }
    co_return failed(error);
}

// Keeps a failing stop to a warning, so that the caller of start still gets the error that made
// the start fail.
QCoro::Task<> ServerController::stopQuietly() {
    try {
        QCoro::Task<> stopping = m_server->stop();
        co_await std::move(stopping);
    } catch (const std::exception &e) {
        Log::w(QStringLiteral("server"), QStringLiteral("stop after a failed start failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

QCoro::Task<> ServerController::stop() {
    if (m_server) {
        QCoro::Task<> stopping = m_server->stop();
        co_await std::move(stopping);
    }
    // Reached only if the server's stop did not throw; otherwise the announcement and the
    // published state stay as they were.
    QCoro::Task<> announcing = announce(false);
    co_await std::move(announcing);
    publish(ServerState{});
}

QCoro::Task<> ServerController::restartIfRunning() {
    if (!state().running)
        co_return;
    QCoro::Task<> stopping = stop();
    co_await std::move(stopping);
    // By now stop has published the stopped state, and start publishes only on success, so a
    // failed restart leaves that state standing.
    QCoro::Task<std::optional<QString>> starting = start();
    co_await std::move(starting);
}

QCoro::Task<> ServerController::announce(bool serving) {
    PeerDiscoveryApi *discovery = m_deps.discovery;
    if (!discovery)
        co_return;
    const AppSettings settings = m_deps.settings->state();
    QCoro::Task<> refreshing = discovery->refreshInterfaces();
    co_await std::move(refreshing);
    // Discovery also runs while serving undiscoverably, but then gets false as its first argument.
    // It is stopped only when the device is neither discoverable nor serving.
    if (settings.discoverable() || serving) {
        const bool passwordFlag =
            settings.serverRequiresPassword() && m_deps.password && !m_deps.password->state().isEmpty();
        QCoro::Task<> starting = discovery->start(serving && settings.discoverable(), passwordFlag, m_deps.selfId(),
                                                  settings.deviceName(), settings.serverPort());
        co_await std::move(starting);
    } else {
        QCoro::Task<> stopping = discovery->stop();
        co_await std::move(stopping);
    }
}

} // namespace mv
