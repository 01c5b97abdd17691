#pragma once

#include "app/core/providers.h"
#include "app/services/service_interfaces.h"
#include "app/state/common/peer_id.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <functional>
#include <optional>

namespace mv {

class ReceivePasswordController;
class SettingsController;

// Why the receive server stays off when "Require a password" is on and the password
// that may be set cannot be read: the log's words, and the settings' in a sentence.
extern const QString kPasswordUnreadable;

// The receive server as the screens see it.
struct ServerState {
    bool running = false;
    std::optional<QString> address;
    friend bool operator==(const ServerState &, const ServerState &) = default;
};

// Starts and stops the receive server and keeps discovery's announcement in step.
// Without a server (its slot is empty) `start` answers that it is not available;
// without discovery the announcement steps are skipped.
class ServerController : public StateHolder<ServerState> {
    Q_OBJECT
public:
    struct Deps {
        SettingsController *settings = nullptr;
        ReceivePasswordController *password = nullptr;
        ReceiveServerApi *server = nullptr;
        PeerDiscoveryApi *discovery = nullptr;
        std::function<QString()> selfId = selfPeerId;
    };

    explicit ServerController(Deps deps, QObject *parent = nullptr);

    // None on success, else the text for the user; never throws.
    QCoro::Task<std::optional<QString>> start();
    QCoro::Task<> stop();
    // stop() then start(), only while running.
    QCoro::Task<> restartIfRunning();

private:
    QCoro::Task<> announce(bool serving);
    QCoro::Task<> stopQuietly();

    Deps m_deps;
    QPointer<ReceiveServerApi> m_server;
};

} // namespace mv
