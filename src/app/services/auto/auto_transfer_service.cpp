/*
 * Watches the network, battery, location, photo library and clock for the enabled rules, and hands
 * a rule whose trigger occurs to the runner together with its destination. Both configure and
 * start lead to restartWatchers, which rebuilds the watchers from the rule list. The handlers pick
 * the matching rules and call fire, which launches runFiring; that applies the cooldown, awaits
 * passGates and then calls the runner. A firing can still be waiting when the rules change or the
 * service is destroyed, so the coroutines hold a QPointer to it and test that before touching
 * members after a wait.
 */
#include "app/services/auto/auto_transfer_service.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/services/media/media_library.h"
#include "app/services/transfer/transfer_engine.h"
#include "photolib/photo_library.h"

#include <QPointer>

#include <cmath>

namespace mv {
namespace {

const QString kTag = QStringLiteral("auto");

bool hasTrigger(const QList<AutoTransferRule> &rules, AutoTrigger trigger) {
    return std::any_of(rules.cbegin(), rules.cend(), [trigger](const AutoTransferRule &r) { return r.trigger() == trigger; });
}

QString quoted(const AutoTransferRule &rule) { return QLatin1Char('"') + rule.describe() + QLatin1Char('"'); }

// The library watches its folders from its first listing on.
QCoro::Task<> startLibraryWatch(QPointer<photolib::PhotoLibrary> library) {
    if (!library)
        co_return;
    // The album list is discarded; the call is made for its effect of starting the folder watch.
    QCoro::Task<QList<photolib::Album>> listing =
        library->albums(photolib::MediaTypes::imagesAndVideos, MediaLibrary::newestFirst(false), /*allItemsOnly=*/true);
    co_await std::move(listing);
}

} // namespace

AutoTransferService::Sources AutoTransferService::Sources::system() {
    Sources sources;
    sources.clock = &Clock::system();
    sources.network = &NetworkService::instance();
    sources.battery = &BatteryService::instance();
    sources.location = &LocationService::instance();
    sources.library = &MediaLibrary::instance().library();
    // Asks the engine afresh at each call, so a firing sees the state of that moment. No current
    // job counts as not running.
    sources.transferRunning = [] {
        const std::shared_ptr<const TransferJob> job = TransferEngine::instance().current();
        return job && job->state() == JobState::running;
    };
    return sources;
}

AutoTransferService &AutoTransferService::instance() {
    static AutoTransferService *service = new AutoTransferService(Sources::system()); // Lives until exit.
    return *service;
}

AutoTransferService::AutoTransferService(Sources sources, QObject *parent)
    : AutoTransferApi(parent), m_sources(std::move(sources)) {}

AutoTransferService::~AutoTransferService() {
    // Qt drops the signal connections along with this object, but nothing else here would tell the
    // location source to stop its updates.
    if (m_positionWatch)
        m_sources.location->stopUpdates();
}

void AutoTransferService::setRunner(Runner runner) { m_runner = std::move(runner); }

// Before start the lists are merely stored. The cooldown stamps are left alone, so editing a rule
// does not let it fire again sooner, and a firing still in its gates looks up its destination in
// the new target list.
void AutoTransferService::configure(QList<AutoTransferRule> rules, QList<TransferTarget> targets) {
    m_rules = std::move(rules);
    m_targets = std::move(targets);
    if (m_started)
        restartWatchers();
}

QCoro::Task<> AutoTransferService::start() {
    if (m_started)
        co_return;
    m_started = true;
    restartWatchers();
    Log::i(kTag, QStringLiteral("autotransfer watching %1 rule(s)").arg(enabledRules().size()));
}

// Refreshes the service's own copy, which evaluateSchedules reads, without rebuilding the
// watchers. An unknown id changes nothing, and firings under way keep the copy of the rule they
// began with.
void AutoTransferService::ruleRan(QString id, Timestamp at) {
    for (AutoTransferRule &rule : m_rules) {
        if (rule.id() == id) {
            rule = rule.copyWith({.lastRunAt = at});
            break;
        }
    }
}

// Returns a list of its own, so a handler can go on looping even if a rule it fires leads to
// configure or ruleRan changing m_rules.
QList<AutoTransferRule> AutoTransferService::enabledRules() const {
    QList<AutoTransferRule> enabled;
    for (const AutoTransferRule &rule : m_rules)
        if (rule.enabled())
            enabled.append(rule);
    return enabled;
}

AutoTransferService::Watching AutoTransferService::watching() const {
    return {.network = bool(m_networkWatch),
            .battery = bool(m_batteryWatch),
            .schedule = m_scheduleTimer && m_scheduleTimer->pending(),
            .library = m_libraryWatching,
            .location = bool(m_positionWatch)};
}

// Drops every watcher except the library's and connects again those the enabled rules need.
// Cooldowns and firings in progress are not touched.
void AutoTransferService::restartWatchers() {
    QObject::disconnect(m_networkWatch);
    m_networkWatch = {};
    QObject::disconnect(m_batteryWatch);
    m_batteryWatch = {};
    if (m_positionWatch) {
        QObject::disconnect(m_positionWatch);
        m_positionWatch = {};
        m_sources.location->stopUpdates();
    }
    // Marks any startLocationWatch still waiting as outdated: it compares the number it was given
    // with this one when its start completes.
    ++m_locationGeneration;
    if (m_scheduleTimer) {
        m_scheduleTimer->cancel();
        m_scheduleTimer.reset();
    }
    // The library's settle timer is left to run out: a change seen is still fired.

    const QList<AutoTransferRule> enabled = enabledRules();
    // With no enabled rule left, the library watch ends too; this is the one place that
    // disconnects it.
    if (enabled.isEmpty()) {
        if (m_libraryWatching) {
            QObject::disconnect(m_libraryWatch);
            m_libraryWatch = {};
            m_libraryWatching = false;
        }
        return;
    }
    if (hasTrigger(enabled, AutoTrigger::wifi))
        m_networkWatch = connect(m_sources.network, &NetworkService::changed, this,
                                 [this](const NetStatus &status) { onNetworkChanged(status); });
    // A rule that merely requires charging also turns the battery watch on, although
    // onBatteryChanged fires just the rules with the charging trigger. The requirement itself is
    // checked in passGates.
    const bool wantsBattery =
        hasTrigger(enabled, AutoTrigger::charging) ||
        std::any_of(enabled.cbegin(), enabled.cend(), [](const AutoTransferRule &r) { return r.requiresCharging(); });
    if (wantsBattery) {
        m_batteryWatch = connect(m_sources.battery, &BatterySource::changed, this,
                                 [this](BatteryState state) { onBatteryChanged(state); });
        m_sources.battery->watch();
    }
    if (hasTrigger(enabled, AutoTrigger::schedule))
        armScheduleCheck();
    // Once on, library watching stays on while any rule is enabled.
    if (hasTrigger(enabled, AutoTrigger::instant) && !m_libraryWatching) {
        // The flag keeps later restarts from connecting a second time, which would run
        // onLibraryChanged twice per change.
        m_libraryWatching = true;
        // Connected before the listing is launched, so that a change reported as soon as the
        // library starts watching is not lost.
        m_libraryWatch = connect(m_sources.library, &photolib::PhotoLibrary::changed, this, [this] { onLibraryChanged(); });
        launch(startLibraryWatch(QPointer<photolib::PhotoLibrary>(m_sources.library)), kTag);
    }
    if (hasTrigger(enabled, AutoTrigger::location)) {
        // Must be set before the launch below: startLocationWatch takes an empty m_positionWatch,
        // together with a newer generation, to mean that nobody wants the updates any more.
        m_positionWatch = connect(m_sources.location, &LocationSource::positionChanged, this,
                                  [this](const GeoPosition &position) { onPosition(position); });
        launch(startLocationWatch(m_locationGeneration), kTag);
    }
}

// Each tick arms the next one before it evaluates, so the polling goes on whatever the evaluation
// does. The first check comes one full kScheduleCheck after arming, and restartWatchers begins
// that wait anew.
void AutoTransferService::armScheduleCheck() {
    m_scheduleTimer = m_sources.clock->schedule(kScheduleCheck, this, [this] {
        armScheduleCheck();
        launch(evaluateSchedules(), kTag);
    });
}

void AutoTransferService::onNetworkChanged(const NetStatus &status) {
    if (status.kind != NetKind::wifi)
        return;
    const QString name = status.ssid.value_or(QString());
    for (const AutoTransferRule &rule : enabledRules()) {
        if (rule.trigger() != AutoTrigger::wifi)
            continue;
        const QString wanted = rule.ssid().trimmed();
        // A rule without a network name accepts any Wi-Fi. A rule for " Home " matches "home",
        // since the rule's name is trimmed and case is ignored, but it does not match when the
        // current name is unknown.
        if (!wanted.isEmpty() && (name.isEmpty() || name.toLower() != wanted.toLower()))
            continue;
        fire(rule, QStringLiteral("joined ") + (name.isEmpty() ? QStringLiteral("a Wi-Fi network") : name));
    }
}

void AutoTransferService::onBatteryChanged(BatteryState state) {
    // Full counts as plugged in. Going from charging to full therefore triggers the rules again,
    // and the cooldown drops the second firing if the first passed its gates recently enough.
    if (state != BatteryState::charging && state != BatteryState::full)
        return;
    for (const AutoTransferRule &rule : enabledRules())
        if (rule.trigger() == AutoTrigger::charging)
            fire(rule, QStringLiteral("plugged in"));
}

void AutoTransferService::onLibraryChanged() {
    if (m_libraryDebounce)
        m_libraryDebounce->cancel();
    // Each change restarts the wait, so a burst of new photos gives one firing, kLibrarySettle
    // after the last of them. The rules are read when the timer runs out, so one disabled in the
    // meantime does not fire.
    m_libraryDebounce = m_sources.clock->schedule(kLibrarySettle, this, [this] {
        for (const AutoTransferRule &rule : enabledRules())
            if (rule.trigger() == AutoTrigger::instant)
                fire(rule, QStringLiteral("new media captured"));
    });
}

void AutoTransferService::onPosition(const GeoPosition &position) {
    for (const AutoTransferRule &rule : enabledRules()) {
        if (rule.trigger() != AutoTrigger::location)
            continue;
        const double distance = distanceMeters(position, {rule.latitude(), rule.longitude()});
        // The negated comparison also rejects a NaN radius, since comparing with NaN is false.
        // With a radius of 200 m, a distance of exactly 200 m counts as arrived and 200.1 m does
        // not.
        if (std::isnan(distance) || !(distance <= rule.radiusMeters()))
            continue;
        // Nothing remembers whether the previous position was inside too, so every position within
        // the radius fires. The cooldown is what spaces out the runs while the device stays there.
        fire(rule, QStringLiteral("arrived at ") +
                       (rule.placeName().isEmpty() ? QStringLiteral("a saved place") : rule.placeName()));
    }
}

QCoro::Task<> AutoTransferService::startLocationWatch(quint64 generation) {
    // Copied out of m_sources because it is still needed after the wait, when the service may be
    // gone.
    LocationSource *location = m_sources.location;
    QPointer<AutoTransferService> self(this);
    QString problem;
    bool denied = location->permission() == LocationPermission::deniedForever;
    if (!denied) {
        try {
            QCoro::Task<> starting = location->startUpdates();
            co_await std::move(starting);
        } catch (const LocationDenied &) {
            denied = true;
        } catch (...) {
            problem = describeError(std::current_exception());
        }
    }
    // After a successful start the updates may no longer be wanted. Say this began with generation
    // 5 and a reconfiguration made it 6: if no location rule remains, m_positionWatch is empty and
    // the updates are stopped; if one remains, the newer watch relies on them and they are left
    // running.
    if (denied) {
        Log::w(kTag, QStringLiteral("location trigger needs location permission"));
    } else if (!problem.isEmpty()) {
        Log::w(kTag, QStringLiteral("could not start location watch: %1").arg(problem));
    } else if (!self || (generation != m_locationGeneration && !m_positionWatch)) {
        // The watch was called off while it started.
        location->stopUpdates();
    }
}

QCoro::Task<> AutoTransferService::evaluateSchedules() {
    const Timestamp now = m_sources.clock->now();
    for (const AutoTransferRule &rule : enabledRules()) {
        if (rule.trigger() != AutoTrigger::schedule)
            continue;
        const std::optional<Timestamp> last = rule.lastRunAt();
        const std::int64_t periodUs =
            std::chrono::duration_cast<std::chrono::microseconds>(period(rule.interval())).count();
        // A rule that has never run is due at once. With a period of one day, 86,400,000,000
        // microseconds, a last run 23 hours ago is skipped and one exactly 24 hours ago fires.
        if (last && now.us - last->us < periodUs)
            continue;
        // Firing does not change lastRunAt here; that arrives through ruleRan or configure. Until
        // then the rule stays due at each check, and runFiring's cooldown and gates decide.
        fire(rule, QStringLiteral("scheduled %1 run").arg(label(rule.interval()).toLower()));
    }
    co_return;
}

void AutoTransferService::evaluateAllOnResume() {
    launch(evaluateSchedules(), kTag);
    launch(matchWifiAfresh(), kTag);
}

// The network may have changed while the app was away without anyone hearing of it.
QCoro::Task<> AutoTransferService::matchWifiAfresh() {
    QPointer<AutoTransferService> self(this);
    QCoro::Task<NetStatus> refreshing = m_sources.network->refresh();
    const NetStatus status = co_await std::move(refreshing);
    // Called directly instead of relying on the changed signal, so the Wi-Fi rules are matched
    // even if the refresh finds the same network as before.
    if (self && status.kind == NetKind::wifi)
        onNetworkChanged(status);
}

// Takes the rule and the reason by value because the launched coroutine can outlive the caller's
// loop and its temporary rule list.
void AutoTransferService::fire(AutoTransferRule rule, QString reason) {
    launch(runFiring(std::move(rule), std::move(reason)), kTag);
}

QCoro::Task<> AutoTransferService::runFiring(AutoTransferRule rule, QString reason) {
    // 1. Cooldown: counted from the last firing that passed every gate; a firing
    // still between its gates holds the rule too, so that a trigger it causes
    // itself (the network read of gate 3) does not fire it twice.
    const QString id = rule.id();
    if (m_inGates.contains(id))
        co_return;
    // Monotonic time, so setting the system clock neither shortens nor prolongs the cooldown. A
    // rule with no stamp yet passes.
    const std::int64_t nowMs = m_sources.clock->monotonicMs();
    if (const auto last = m_lastFiring.constFind(id);
        last != m_lastFiring.cend() && nowMs - *last < std::chrono::milliseconds(kCooldown).count())
        co_return;

    QPointer<AutoTransferService> self(this);
    m_inGates.insert(id);
    std::optional<TransferTarget> target;
    // A gate's exception waits here until the id has left m_inGates; thrown straight on, it would
    // leave the rule blocked for as long as the service lives.
    std::exception_ptr gateError;
    try {
        QCoro::Task<std::optional<TransferTarget>> gates = passGates(rule);
        target = co_await std::move(gates);
    } catch (...) {
        gateError = std::current_exception();
    }
    if (!self)
        co_return;
    m_inGates.remove(id);
    if (gateError)
        std::rethrow_exception(gateError);
    // A refused rule gets no stamp, so its next trigger may try again immediately.
    if (!target)
        co_return;

    // The clock is read again because the gates may have taken a while. Stamping before the runner
    // starts means a long run does not postpone the start of the cooldown.
    m_lastFiring.insert(id, m_sources.clock->monotonicMs());
    Log::i(kTag, QStringLiteral("firing %1 -> %2 (%3)").arg(quoted(rule), target->name(), reason));
    Q_EMIT events(QStringLiteral("Autotransfer to %1: %2").arg(target->name(), reason));
    if (!m_runner)
        co_return;
    // The cooldown stays stamped whatever the runner does.
    const Runner runner = m_runner;
    // The local copy of the runner keeps its captures alive while its task is awaited, even if
    // setRunner replaces m_runner or the service goes away.
    std::exception_ptr runError;
    try {
        QCoro::Task<> running = runner(rule, *target);
        co_await std::move(running);
    } catch (...) {
        runError = std::current_exception();
    }
    // Logged here and not passed on. No member is used after the runner's wait, which is why self
    // is not tested again.
    if (runError)
        Log::w(kTag, QStringLiteral("rule %1 failed: %2").arg(quoted(rule), describeError(runError)));
}

// Gives the destination when every gate lets the rule through and nothing when one refuses; a
// failed read throws to runFiring. The rule is a snapshot from the moment of firing, so disabling
// it during the waits does not stop it.
QCoro::Task<std::optional<TransferTarget>> AutoTransferService::passGates(AutoTransferRule rule) {
    QPointer<AutoTransferService> self(this);
    // 2. One job at a time.
    if (m_sources.transferRunning && m_sources.transferRunning()) {
        Log::d(kTag, QStringLiteral("rule %1 skipped: a transfer is running").arg(quoted(rule)));
        co_return std::nullopt;
    }
    // 3. The network, read now.
    QCoro::Task<NetStatus> refreshing = m_sources.network->refresh();
    const NetStatus status = co_await std::move(refreshing);
    if (!self)
        co_return std::nullopt;
    // A rule without the Wi-Fi requirement passes with any kind of status.
    if (rule.requiresWifi() && status.kind != NetKind::wifi) {
        Log::d(kTag, QStringLiteral("rule %1 skipped: not on Wi-Fi").arg(quoted(rule)));
        co_return std::nullopt;
    }
    // 4. Power.
    if (rule.requiresCharging()) {
        QCoro::Task<BatteryState> reading = m_sources.battery->state();
        const BatteryState battery = co_await std::move(reading);
        if (!self)
            co_return std::nullopt;
        if (battery != BatteryState::charging && battery != BatteryState::full) {
            Log::d(kTag, QStringLiteral("rule %1 skipped: not charging").arg(quoted(rule)));
            co_return std::nullopt;
        }
    }
    // 5. Photo access, as it stands: nobody is asked here.
    QCoro::Task<photolib::PermissionState> asking = m_sources.library->permissionState();
    const photolib::PermissionState access = co_await std::move(asking);
    if (!self)
        co_return std::nullopt;
    if (access != photolib::PermissionState::authorized && access != photolib::PermissionState::limited) {
        Log::w(kTag, QStringLiteral("rule skipped: no photo library access"));
        co_return std::nullopt;
    }
    // 6. The destination, from the list as it is now.
    for (const TransferTarget &target : m_targets)
        if (target.id() == rule.targetId())
            co_return target;
    // The refusal leaves no cooldown stamp, so this warning can come back with each trigger of the
    // rule that gets this far.
    Log::w(kTag, QStringLiteral("rule points at a target that no longer exists"));
    co_return std::nullopt;
}

} // namespace mv
