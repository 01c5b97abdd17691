#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

namespace mv {

// What the app-wide state uses of the receive server. Starts and stops are queued:
// each runs after any pending one.
class ReceiveServerApi : public QObject {
    Q_OBJECT
public:
    struct StartOptions {
        QString name;
        QString password;
        int port = 0;
        bool passwordRequired = false;
        bool librarySharing = false;
        QString userName;
    };

    using QObject::QObject;

    // Stops a running server, then binds the port; a bind failure is thrown.
    virtual QCoro::Task<> start(StartOptions options) = 0;
    virtual QCoro::Task<> stop() = 0;
    virtual bool bound() const = 0;
    // The server's HTTP address; none without a local IP address.
    virtual std::optional<QString> address() const = 0;

Q_SIGNALS:
    // The list of received files changed.
    void receivedChanged();
};

// What the app-wide state uses of peer discovery.
class PeerDiscoveryApi {
public:
    virtual ~PeerDiscoveryApi() = default;
    // Never throws.
    virtual QCoro::Task<> refreshInterfaces() = 0;
    virtual QCoro::Task<> start(bool announce, bool passwordFlag, QString id, QString name, int port) = 0;
    virtual QCoro::Task<> stop() = 0;
};

// The process's services, set by App's entry once they exist; empty slots are null.
ReceiveServerApi *&receiveServerSlot();
PeerDiscoveryApi *&peerDiscoverySlot();

} // namespace mv
