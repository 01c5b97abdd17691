#pragma once

#include "app/services/platform/battery_service.h"
#include "app/services/platform/location_service.h"
#include "app/services/platform/network_service.h"
#include "app/services/service_interfaces.h"
#include "clock/clock.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QSet>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace mv {

namespace photolib {
class PhotoLibrary;
}

// Watches the enabled automatic-transfer rules while the app runs and fires a rule
// when its trigger happens: a Wi-Fi network joined, the minute's schedule check, new
// media in the library, charging begun, a place reached. A firing passes its gates
// (cooldown, no transfer running, Wi-Fi, charging, photo access, destination) and is
// handed to the runner, which sends; the service itself sends and stores nothing.
class AutoTransferService : public AutoTransferApi {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kCooldown{120};
    static constexpr std::chrono::seconds kScheduleCheck{60};
    static constexpr std::chrono::seconds kLibrarySettle{6};

    // What the service watches and reads.
    struct Sources {
        Clock *clock = nullptr;
        NetworkService *network = nullptr;
        BatterySource *battery = nullptr;
        LocationSource *location = nullptr;
        photolib::PhotoLibrary *library = nullptr; // its changes and its permission
        std::function<bool()> transferRunning;     // the engine's current job runs

        // The process-wide services, the engine and the library.
        static Sources system();
    };

    // The watchers set up now.
    struct Watching {
        bool network = false;
        bool battery = false;
        bool schedule = false;
        bool library = false;
        bool location = false;
        friend bool operator==(const Watching &, const Watching &) = default;
    };

    static AutoTransferService &instance();

    explicit AutoTransferService(Sources sources, QObject *parent = nullptr);
    ~AutoTransferService() override;

    using AutoTransferApi::configure;
    void setRunner(Runner runner) override;
    void configure(QList<AutoTransferRule> rules, QList<TransferTarget> targets) override;
    QCoro::Task<> start() override;
    void ruleRan(QString id, Timestamp at) override;
    QCoro::Task<> evaluateSchedules() override;
    void evaluateAllOnResume() override;

    Watching watching() const;

private:
    QList<AutoTransferRule> enabledRules() const;
    void restartWatchers();
    void armScheduleCheck();
    void onNetworkChanged(const NetStatus &status);
    void onBatteryChanged(BatteryState state);
    void onLibraryChanged();
    void onPosition(const GeoPosition &position);
    QCoro::Task<> startLocationWatch(quint64 generation);
    QCoro::Task<> matchWifiAfresh();
    void fire(AutoTransferRule rule, QString reason);
    QCoro::Task<> runFiring(AutoTransferRule rule, QString reason);
    QCoro::Task<std::optional<TransferTarget>> passGates(AutoTransferRule rule);

    Sources m_sources;
    Runner m_runner;
    QList<AutoTransferRule> m_rules;
    QList<TransferTarget> m_targets;
    bool m_started = false;
    bool m_libraryWatching = false;
    QMetaObject::Connection m_networkWatch;
    QMetaObject::Connection m_batteryWatch;
    QMetaObject::Connection m_positionWatch;
    QMetaObject::Connection m_libraryWatch;
    quint64 m_locationGeneration = 0;
    std::shared_ptr<TimerHandle> m_scheduleTimer;
    std::shared_ptr<TimerHandle> m_libraryDebounce;
    // Rule id → when it last passed all gates (monotonic ms), and the rules whose
    // firing is still between its gates.
    QHash<QString, std::int64_t> m_lastFiring;
    QSet<QString> m_inGates;
};

} // namespace mv
