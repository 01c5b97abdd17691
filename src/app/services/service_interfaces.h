#pragma once

#include "app/data/models/auto_transfer_rule.h"
#include "app/data/models/transfer_target.h"
#include "app/services/discovery/peer.h"
#include "clock/timestamp.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace mv {

// What the app-wide state and the start-up use of the services that are built on
// their own. App's entry puts each one in its slot (see AppServices); an empty slot
// is null, and whoever needs it says so and goes on.

// The receive server. Starts and stops are queued: each runs after any pending one.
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

// Peer discovery.
class PeerDiscoveryApi : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Never throws.
    virtual QCoro::Task<> refreshInterfaces() = 0;
    virtual QCoro::Task<> start(bool announce, bool passwordFlag, QString id, QString name, int port) = 0;
    virtual QCoro::Task<> stop() = 0;
    // Asks every instance on the network to announce itself now.
    virtual void probe() = 0;
    // The merged peer list at this moment.
    virtual QList<Peer> current() const = 0;

Q_SIGNALS:
    // The current peer list, after every change; nothing is replayed to a new listener.
    void peersChanged(const QList<mv::Peer> &peers);
};

// The saved devices' controller: only its first load matters to the start-up.
class SavedDevicesApi {
public:
    virtual ~SavedDevicesApi() = default;
    // Completes once the stored list has been read (a malformed one counts as read).
    virtual QCoro::Task<> firstLoad() = 0;
};

// The automatic-transfer service, which fires rules and hands them to the runner.
class AutoTransferApi : public QObject {
    Q_OBJECT
public:
    using Runner = std::function<QCoro::Task<>(AutoTransferRule, TransferTarget)>;
    using QObject::QObject;
    // Set once, for the life of the process.
    virtual void setRunner(Runner runner) = 0;
    // Replaces the rules and destinations; returns at once. Once started, the
    // watchers restart with them.
    virtual void configure(QList<AutoTransferRule> rules, QList<TransferTarget> targets) = 0;
    // The same; the device name is not kept.
    void configure(const QString &deviceName, QList<AutoTransferRule> rules, QList<TransferTarget> targets) {
        Q_UNUSED(deviceName);
        configure(std::move(rules), std::move(targets));
    }
    // Starts the watchers, once per process.
    virtual QCoro::Task<> start() = 0;
    // A rule was marked as run: the service's copy takes the same `lastRunAt`.
    virtual void ruleRan(QString id, Timestamp at) = 0;
    // Fires every due schedule rule; does not wait for the firings.
    virtual QCoro::Task<> evaluateSchedules() = 0;
    // App came back to the foreground: the schedule check, then the network read
    // afresh and the Wi-Fi rules matched against it. Returns at once.
    virtual void evaluateAllOnResume() = 0;

Q_SIGNALS:
    // "Autotransfer to <destination name>: <reason>", once per firing.
    void events(const QString &text);
};

// The OS background task for schedule rules.
class BackgroundSchedulerApi {
public:
    virtual ~BackgroundSchedulerApi() = default;
    virtual QCoro::Task<> sync(bool enabled, bool allWifi) = 0;
};

// The ingest controller's periodic re-check of verified copies.
class IngestRecheckApi {
public:
    virtual ~IngestRecheckApi() = default;
    // Returns at once: the first re-check runs a minute later, then every 6 h.
    virtual void startRecheckSchedule() = 0;
};

// The process's later services; App's entry fills the slots of those that exist.
ReceiveServerApi *&receiveServerSlot();
PeerDiscoveryApi *&peerDiscoverySlot();
SavedDevicesApi *&savedDevicesSlot();
AutoTransferApi *&autoTransferSlot();
BackgroundSchedulerApi *&backgroundSchedulerSlot();
IngestRecheckApi *&ingestSlot();

} // namespace mv
