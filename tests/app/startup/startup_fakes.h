/*
 * Stands in for the services behind the start-up's slots, and for the engine and sent-records a
 * rule's run uses. The service fakes append a line to one shared list as they are called, so a
 * test can compare the order of calls across services with a list of strings. Their coroutines
 * finish at once unless a test sets a latch, which lets it stop the sequence at a known point.
 * SlotGuard points the global slots at the fakes and empties them at the end of a test; it owns
 * none of them, so they must outlive it.
 */
#pragma once

// Recording stand-ins for the services the start-up drives, and the rig that puts
// them in their slots for one test.

#include "app/core/errors.h"
#include "app/services/auto/auto_transfer_runner.h"
#include "app/services/service_interfaces.h"
#include "app/services/transfer/transfer_services.h"
#include "app/state/common/app_providers.h"
#include "app/state/shell/startup.h"

#include "mv_test/fake_secure_store.h"
#include "mv_test/latch.h"

#include <QSet>
#include <QStringList>
#include <QTcpServer>

#include <stdexcept>

namespace mv::test {

// One list of every call, in order, shared by all the fakes of a test.
using Calls = QStringList;

// Writes its line before it waits, so a test sees that the load has begun while the latch still
// holds it.
class RecordingSavedDevices : public SavedDevicesApi {
public:
    explicit RecordingSavedDevices(Calls &calls) : m_calls(calls) {}
    QCoro::Task<> firstLoad() override {
        m_calls << "savedDevices.firstLoad";
        if (hold) {
            // The awaiter is a named local, so it lives in the coroutine frame for as long as the
            // load is suspended.
            Latch::Awaiter waiting = hold->wait();
            co_await waiting;
        }
    }
    Latch *hold = nullptr; // when set, the load completes only once it opens

private:
    Calls &m_calls;
};

// `start` writes the flags, name and port into its line but keeps the id in `lastId`, so expected
// lines stay fixed text whatever id the installation has.
class RecordingDiscovery : public PeerDiscoveryApi {
public:
    explicit RecordingDiscovery(Calls &calls) : m_calls(calls) {}
    QCoro::Task<> refreshInterfaces() override {
        m_calls << "discovery.refresh";
        co_return;
    }
    QCoro::Task<> start(bool announce, bool passwordFlag, QString id, QString name, int port) override {
        m_calls << QStringLiteral("discovery.start announce=%1 password=%2 %3 %4")
                       .arg(int(announce))
                       .arg(int(passwordFlag))
                       .arg(name)
                       .arg(port);
        lastId = id;
        co_return;
    }
    QCoro::Task<> stop() override {
        m_calls << "discovery.stop";
        co_return;
    }
    void probe() override { m_calls << "discovery.probe"; }
    QList<Peer> current() const override { return {}; }
    // The only way peers leave this fake: `current()` stays empty, so a listener has to be
    // connected before this is called.
    void emitPeers(const QList<Peer> &peers) { Q_EMIT peersChanged(peers); }
    QString lastId;

private:
    Calls &m_calls;
};

// Binds nothing: it only says that it runs.
class RecordingServer : public ReceiveServerApi {
public:
    explicit RecordingServer(Calls &calls) : m_calls(calls) {}
    QCoro::Task<> start(StartOptions options) override {
        m_calls << QStringLiteral("server.start %1").arg(options.port);
        m_bound = true;
        co_return;
    }
    QCoro::Task<> stop() override {
        m_calls << "server.stop";
        m_bound = false;
        co_return;
    }
    bool bound() const override { return m_bound; }
    std::optional<QString> address() const override {
        // The address exists only between `start` and `stop`. It is a fixed text and does not
        // follow the port in the options.
        return m_bound ? std::optional<QString>(QStringLiteral("http://127.0.0.1:5580")) : std::nullopt;
    }

private:
    Calls &m_calls;
    bool m_bound = false;
};

// Keeps what it is handed as well as logging it: a test can call `runner` itself, as the service
// would, and see in `ran` which rules were reported as run. `ruleRan` and `evaluateSchedules` add
// no line to the shared list.
class RecordingAutoTransfer : public AutoTransferApi {
public:
    explicit RecordingAutoTransfer(Calls &calls) : m_calls(calls) {}
    void setRunner(Runner r) override {
        m_calls << "auto.setRunner";
        runner = std::move(r);
    }
    void configure(QList<AutoTransferRule> rules, QList<TransferTarget> targets) override {
        m_calls << QStringLiteral("auto.configure rules=%1 targets=%2").arg(rules.size()).arg(targets.size());
        // The call is already logged when this throws, but the rules are not added to
        // `configured`, which therefore holds only the lists that were accepted.
        if (failConfigure)
            throw std::runtime_error("watchers would not start");
        configured.append(rules);
    }
    QCoro::Task<> start() override {
        m_calls << "auto.start";
        co_return;
    }
    void ruleRan(QString id, Timestamp at) override { ran.append({id, at}); }
    QCoro::Task<> evaluateSchedules() override { co_return; }
    void evaluateAllOnResume() override { m_calls << "auto.evaluateAllOnResume"; }

    Runner runner;
    QList<std::pair<QString, Timestamp>> ran;
    bool failConfigure = false;
    // Every list handed over, in order.
    QList<QList<AutoTransferRule>> configured;

private:
    Calls &m_calls;
};

class RecordingScheduler : public BackgroundSchedulerApi {
public:
    explicit RecordingScheduler(Calls &calls) : m_calls(calls) {}
    QCoro::Task<> sync(bool enabled, bool allWifi) override {
        m_calls << QStringLiteral("scheduler.sync enabled=%1 allWifi=%2").arg(int(enabled)).arg(int(allWifi));
        co_return;
    }

private:
    Calls &m_calls;
};

class RecordingIngest : public IngestRecheckApi {
public:
    explicit RecordingIngest(Calls &calls) : m_calls(calls) {}
    void startRecheckSchedule() override { m_calls << "ingest.startRecheckSchedule"; }

private:
    Calls &m_calls;
};

// An engine that records each request and answers a job at once, or refuses as the
// real one does while a job runs.
class FakeEngine : public TransferStarter {
public:
    bool refuse = false;
    QList<TransferRequest> requests;
    QCoro::Task<TransferJob> start(TransferRequest request) override {
        // A refused request is not added to `requests`, so an empty list can mean either "refused"
        // or "not asked"; the error tells them apart.
        if (refuse)
            throw StateError(QStringLiteral("A transfer is already running"));
        requests.append(request);
        // The id uses the list's size after the append, so the first job is `job-1`. The job has
        // no items and stays in the running state.
        TransferJob job(QStringLiteral("job-%1").arg(requests.size()), request.target.id(), request.target.name(),
                        std::vector<TransferItem>{}, JobState::running, Timestamp::now(), std::nullopt, std::nullopt,
                        request.automatic);
        co_return job;
    }
};

// Sent-records per destination, in memory; counts the reads.
class MemoryRecords : public TransferRecords {
public:
    // Destination id to the ids of the assets sent there. Tests fill it directly; the times given
    // to `markTransferred` are dropped.
    QHash<QString, QSet<QString>> sent;
    int reads = 0;
    // While set and shut, reads wait at it; a read throws while `failReads` is set.
    std::shared_ptr<test::Latch> readHold;
    bool failReads = false;
    QCoro::Task<> markTransferred(QString targetId, QString assetId, std::optional<QString>,
                                  std::optional<std::int64_t>, std::int64_t) override {
        sent[targetId].insert(assetId);
        co_return;
    }
    QCoro::Task<SentRecords> sentRecords(QString targetId) override {
        // Counted on entry, before any wait, so a test can see that a read is under way while the
        // latch holds it.
        ++reads;
        // This copy of the pointer keeps the latch alive for a waiting read even if the test
        // resets `readHold` meanwhile.
        if (std::shared_ptr<test::Latch> hold = readHold) {
            test::Latch::Awaiter held = hold->wait();
            co_await held;
        }
        if (failReads)
            throw std::runtime_error("database is locked");
        SentRecords records;
        // Looked up after the wait, so ids added while the read was held are included. An unknown
        // destination gives an empty set. Each id gets the same time, 1.7e12 ms, which tests can
        // place a file's change before or after.
        for (const QString &id : sent.value(targetId))
            records.add(id, 1'700'000'000'000);
        co_return records;
    }
    QCoro::Task<> saveHistory(sql::Row) override { co_return; }
};

// Puts the given services in their slots for the life of the guard.
struct SlotGuard {
    // Takes plain pointers, any of which may be null for a service that is not there.
    SlotGuard(ReceiveServerApi *server, PeerDiscoveryApi *discovery, SavedDevicesApi *saved,
              AutoTransferApi *autoTransfer, BackgroundSchedulerApi *scheduler, IngestRecheckApi *ingest) {
        receiveServerSlot() = server;
        peerDiscoverySlot() = discovery;
        savedDevicesSlot() = saved;
        autoTransferSlot() = autoTransfer;
        backgroundSchedulerSlot() = scheduler;
        ingestSlot() = ingest;
    }
    // Empties the slots whatever they hold by now, including a service that a test put there by
    // hand after the guard was made.
    ~SlotGuard() {
        receiveServerSlot() = nullptr;
        peerDiscoverySlot() = nullptr;
        savedDevicesSlot() = nullptr;
        autoTransferSlot() = nullptr;
        backgroundSchedulerSlot() = nullptr;
        ingestSlot() = nullptr;
    }
    // Not copyable: the first copy to be destroyed would empty the slots under the other.
    SlotGuard(const SlotGuard &) = delete;
    SlotGuard &operator=(const SlotGuard &) = delete;
};

} // namespace mv::test
