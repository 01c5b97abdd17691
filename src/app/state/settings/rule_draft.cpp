/*
 * Holds the edited copy of one rule and carries finished rules to the transfer service. Each
 * setter packs its fields into a `Changes` and goes through `replace`, which swaps in the changed
 * copy and signals it, so the texts here are computed from the current rule on every call. Storing
 * is a separate path: `saveRule` goes through the rules controller first, while
 * `reconfigureAutoTransfer` takes a list as given and neither stores it nor starts the service.
 */
#include "app/state/settings/rule_draft.h"

#include "app/core/log.h"
#include "app/services/auto/auto_transfer_runner.h"
#include "app/services/platform/location_service.h"
#include "app/services/service_interfaces.h"
#include "app/state/settings/rules_controller.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace mv {

// With neither a rule nor a target the draft begins with an empty target id, which keeps `canSave`
// false until `setTargetId` gets a non-empty one.
RuleDraft::RuleDraft(std::optional<AutoTransferRule> rule, const QList<TransferTarget> &targets, QObject *parent)
    : QObject(parent),
      m_rule(rule ? *rule : AutoTransferRule::blank(targets.isEmpty() ? QString() : targets.first().id())),
      m_isNew(!rule) {}

QString RuleDraft::title() const { return m_isNew ? QStringLiteral("New rule") : QStringLiteral("Edit rule"); }

QString RuleDraft::saveLabel() const { return m_isNew ? QStringLiteral("Create rule") : QStringLiteral("Save rule"); }

std::optional<QString> RuleDraft::summary(const QList<TransferTarget> &targets) const {
    for (const TransferTarget &t : targets) {
        if (t.id() == m_rule.targetId())
            return m_rule.describe() + QStringLiteral(", send anything new to ") + t.name() + QLatin1Char('.');
    }
    return std::nullopt;
}

QString RuleDraft::coordinatesText() const {
    // Both must be zero to count as unset: (0, 6.5) still prints "0.00000, 6.50000".
    if (m_rule.latitude() == 0 && m_rule.longitude() == 0)
        return QStringLiteral("\u2014");
    return QStringLiteral("%1, %2").arg(m_rule.latitude(), 0, 'f', 5).arg(m_rule.longitude(), 0, 'f', 5);
}

QString RuleDraft::radiusText() const {
    return QStringLiteral("%1 m").arg(static_cast<long long>(std::llround(m_rule.radiusMeters())));
}

double RuleDraft::snapRadius(double meters) {
    // NaN would pass through the rounding and `std::clamp` unchanged, as its comparisons are all
    // false. Infinity also ends at the minimum here, not at the maximum.
    if (!std::isfinite(meters))
        return kMinRadius;
    // Rounds to the nearest step, then limits: 130 / 50 = 2.6 gives 3 steps, so 150; 20 gives 0
    // steps and is raised to 50; 1200 is cut to 1000. Both limits are multiples of the step, so a
    // clamped value is still on a step.
    const double steps = std::round(meters / kRadiusStep);
    return std::clamp(steps * kRadiusStep, kMinRadius, kMaxRadius);
}

void RuleDraft::replace(const AutoTransferRule::Changes &changes) {
    AutoTransferRule next = m_rule.copyWith(changes);
    // An equal copy ends here without a signal, so a control that writes back the value it was
    // just given does not set off another round of `changed`.
    if (next == m_rule)
        return;
    m_rule = std::move(next);
    Q_EMIT changed();
}

void RuleDraft::setTrigger(AutoTrigger trigger) { replace({.trigger = trigger}); }
void RuleDraft::setInterval(ScheduleInterval interval) { replace({.interval = interval}); }
void RuleDraft::setTargetId(const QString &id) { replace({.targetId = id}); }
// Trimming comes before the comparison in `replace`, so typing a space at the end of the text
// changes nothing and signals nothing.
void RuleDraft::setSsid(const QString &text) { replace({.ssid = text.trimmed()}); }
void RuleDraft::setPlaceName(const QString &text) { replace({.placeName = text.trimmed()}); }
void RuleDraft::setPosition(double latitude, double longitude) {
    replace({.latitude = latitude, .longitude = longitude});
}
void RuleDraft::setRadius(double meters) { replace({.radiusMeters = snapRadius(meters)}); }
void RuleDraft::setRequiresWifi(bool on) { replace({.requiresWifi = on}); }
void RuleDraft::setRequiresCharging(bool on) { replace({.requiresCharging = on}); }

// Static, with the draft held by a `QPointer`, because the draft may be destroyed while the
// reading is awaited; the pointer then turns null. A refusal or a failed reading is returned
// before that check, so those outcomes are reported even when the draft is gone.
QCoro::Task<RuleDraft::CaptureOutcome> RuleDraft::captureHere(RuleDraft *draft, LocationSource &location) {
    QPointer<RuleDraft> self(draft);
    if (location.permission() == LocationPermission::deniedForever)
        co_return CaptureOutcome::denied;
    std::optional<GeoPosition> position;
    try {
        QCoro::Task<std::optional<GeoPosition>> reading = location.currentPosition();
        position = co_await std::move(reading);
    } catch (const LocationDenied &) {
        co_return CaptureOutcome::denied;
    } catch (const std::exception &e) {
        // A position that cannot be read leaves the coordinates as they are, unannounced.
        Log::w(QStringLiteral("auto"), QStringLiteral("no position for the rule: %1").arg(QString::fromUtf8(e.what())));
        co_return CaptureOutcome::noReading;
    }
    // Has to stay ahead of `setPosition`, which would otherwise be called through a null pointer.
    if (!self)
        co_return CaptureOutcome::gone;
    if (!position)
        co_return CaptureOutcome::noReading;
    self->setPosition(position->latitude, position->longitude);
    co_return CaptureOutcome::applied;
}

QCoro::Task<> reconfigureAutoTransfer(QList<AutoTransferRule> rules, QList<TransferTarget> targets) {
    // `configure` gets `rules` as it is, not moved, since the schedule sync below still needs the
    // list. Without a service the schedule is synced all the same.
    if (AutoTransferApi *service = autoTransferSlot())
        service->configure(QString(), rules, std::move(targets));
    else
        Log::i(QStringLiteral("auto"), QStringLiteral("AutoTransferService not available"));
    QCoro::Task<> syncing = syncBackgroundSchedule(std::move(rules));
    co_await std::move(syncing);
}

QCoro::Task<> saveRule(RulesController &rules, AutoTransferRule rule, QList<TransferTarget> targets) {
    QPointer<RulesController> controller(&rules);
    QCoro::Task<> upserting = rules.upsert(std::move(rule));
    co_await std::move(upserting);
    // The controller can be destroyed during the await above; its state must not be read then, and
    // the service and schedule are left untouched.
    if (!controller)
        co_return;
    // Read after the upsert so that it includes the saved rule. The copy serves both the service
    // and the schedule, which therefore get the same list even if the controller changes or goes
    // away while the service starts.
    const QList<AutoTransferRule> stored = controller->state();
    AutoTransferApi *service = autoTransferSlot();
    if (service) {
        service->configure(QString(), stored, std::move(targets));
        // An exception from here on leaves the rule stored: nothing undoes the upsert.
        QCoro::Task<> starting = service->start();
        co_await std::move(starting);
    } else {
        Log::i(QStringLiteral("auto"), QStringLiteral("AutoTransferService not available"));
    }
    QCoro::Task<> syncing = syncBackgroundSchedule(stored);
    co_await std::move(syncing);
}

} // namespace mv
