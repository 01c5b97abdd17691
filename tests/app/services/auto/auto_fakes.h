#pragma once

// Sources the automatic-transfer service reads, set by hand, and a rig that puts the
// real service over them on a fake clock.

#include "app/core/log.h"
#include "app/services/auto/auto_transfer_service.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/fake_photo_library.h"
#include "mv_test/log_lines.h"

#include <QCoro/QCoroTimer>
#include <QStringList>

#include <stdexcept>

namespace mv::test {

// A network whose status the test sets; every reading answers it.
class SetNetReader : public NetStatusReader {
public:
    NetStatus status;
    bool isMetered = false;
    bool deferred = false; // answers on a later turn of the event loop, as D-Bus does
    int reads = 0;
    QCoro::Task<NetStatus> read() override {
        ++reads;
        NetStatus answer = status;
        if (deferred) {
            QCoro::Task<> turn = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await std::move(turn);
        }
        co_return answer;
    }
    void watch(std::function<void()>) override {}
    QCoro::Task<bool> metered() override {
        const bool answer = isMetered;
        co_return answer;
    }
};

class SetBattery : public BatterySource {
public:
    BatteryState current = BatteryState::discharging;
    bool isLow = false;
    int watches = 0;
    QCoro::Task<BatteryState> state() override {
        const BatteryState answer = current;
        co_return answer;
    }
    QCoro::Task<bool> low() override {
        const bool answer = isLow;
        co_return answer;
    }
    void watch() override { ++watches; }
    // As the real one: only a change is announced.
    void set(BatteryState state) {
        if (state == current)
            return;
        current = state;
        Q_EMIT changed(state);
    }
};

class SetLocation : public LocationSource {
public:
    LocationPermission answer = LocationPermission::granted;
    QString failure; // startUpdates throws this when set
    int starts = 0;
    int stops = 0;
    LocationPermission permission() const override { return m_permission; }
    QCoro::Task<> startUpdates() override {
        ++starts;
        if (!failure.isEmpty())
            throw std::runtime_error(failure.toStdString());
        m_permission = answer;
        if (answer == LocationPermission::deniedForever)
            throw LocationDenied(QStringLiteral("refused"));
        co_return;
    }
    void stopUpdates() override { ++stops; }
    QCoro::Task<std::optional<GeoPosition>> currentPosition() override { co_return std::nullopt; }
    void move(GeoPosition position) { Q_EMIT positionChanged(position); }

private:
    LocationPermission m_permission = LocationPermission::notDetermined;
};

// The service over the sources above; the runner records each call.
struct AutoRig {
    FakeClock clock;
    SetNetReader *net = nullptr; // owned by the network service
    std::unique_ptr<NetworkService> network;
    SetBattery battery;
    SetLocation location;
    photolib::FakePhotoLibrary library;
    bool transferRunning = false;
    std::unique_ptr<AutoTransferService> service;
    QStringList runs;   // "<rule id> -> <destination name>"
    QStringList events; // as the service announced them
    QString runnerError; // the runner throws this when set
    QList<TransferTarget> targets{TransferTarget(QStringLiteral("t1")).copyWith({.name = QStringLiteral("NAS")})};

    AutoRig() {
        Log::instance().clear();
        auto reader = std::make_unique<SetNetReader>();
        net = reader.get();
        net->status = {NetKind::wifi, QStringLiteral("Home"), std::nullopt};
        network = std::make_unique<NetworkService>(std::move(reader), clock);
        library.setPermission(photolib::PermissionState::authorized);
        AutoTransferService::Sources sources;
        sources.clock = &clock;
        sources.network = network.get();
        sources.battery = &battery;
        sources.location = &location;
        sources.library = &library;
        sources.transferRunning = [this] { return transferRunning; };
        service = std::make_unique<AutoTransferService>(sources);
        QObject::connect(service.get(), &AutoTransferApi::events, [this](const QString &text) { events << text; });
        service->setRunner([this](AutoTransferRule rule, TransferTarget target) -> QCoro::Task<> {
            return run(std::move(rule), std::move(target));
        });
    }

    QCoro::Task<> run(AutoTransferRule rule, TransferTarget target) {
        runs << rule.id() + QStringLiteral(" -> ") + target.name();
        if (!runnerError.isEmpty())
            throw std::runtime_error(runnerError.toStdString());
        // As the start-up's runner does: the rule is marked, and the service hears of it.
        service->ruleRan(rule.id(), clock.now());
        co_return;
    }

    void startWith(QList<AutoTransferRule> rules) {
        service->configure(std::move(rules), targets);
        runSync(service->start());
    }

    // The "auto" lines since the last clear, oldest first, as "LEVEL message".
    static QStringList autoLines() { return logLines(QStringLiteral("auto")); }
};

inline AutoTransferRule rule(const char *id, AutoTrigger trigger, AutoTransferRule::Changes changes = {}) {
    changes.trigger = trigger;
    if (!changes.targetId)
        changes.targetId = QStringLiteral("t1");
    return AutoTransferRule(QString::fromLatin1(id)).copyWith(changes);
}

} // namespace mv::test
