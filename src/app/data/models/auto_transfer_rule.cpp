/*
 * Turns automatic-transfer rules into display text, edited copies and JSON, and back again. The
 * free functions map enum values to texts and durations, and the rule's own summary reuses the
 * interval label. A rule gets its id from its constructor or from the stored object, and copies
 * keep it. Reading goes through the json helpers, which supply a default for an absent field, and
 * writing puts out each field, so a stored rule does not depend on later defaults.
 */
#include "app/data/models/auto_transfer_rule.h"

#include "app/core/iso_time.h"
#include "app/data/models/uuid.h"

namespace mv {

QString label(AutoTrigger trigger) {
    switch (trigger) {
    case AutoTrigger::wifi:
        return QStringLiteral("Wi-Fi network");
    case AutoTrigger::schedule:
        return QStringLiteral("Schedule");
    case AutoTrigger::instant:
        return QStringLiteral("Instant");
    case AutoTrigger::charging:
        return QStringLiteral("Charging");
    case AutoTrigger::location:
        return QStringLiteral("Location");
    }
    // Reached only with a value outside the enum, such as one cast from a bad number; the caller
    // then gets an empty string.
    return {};
}

QString description(AutoTrigger trigger) {
    switch (trigger) {
    case AutoTrigger::wifi:
        return QStringLiteral("Runs when you join a named Wi-Fi network");
    case AutoTrigger::schedule:
        return QStringLiteral("Runs hourly, daily or weekly");
    case AutoTrigger::instant:
        return QStringLiteral("Runs shortly after you take a photo or video");
    case AutoTrigger::charging:
        return QStringLiteral("Runs while the device is on a charger");
    case AutoTrigger::location:
        return QStringLiteral("Runs when you arrive at a place");
    }
    return {};
}

QString label(ScheduleInterval interval) {
    switch (interval) {
    case ScheduleInterval::hourly:
        return QStringLiteral("Hourly");
    case ScheduleInterval::daily:
        return QStringLiteral("Daily");
    case ScheduleInterval::weekly:
        return QStringLiteral("Weekly");
    }
    return {};
}

// Fixed lengths, not calendar steps: a week is 24 * 7 = 168 hours even when the clocks change
// within it.
std::chrono::seconds period(ScheduleInterval interval) {
    using namespace std::chrono;
    switch (interval) {
    case ScheduleInterval::hourly:
        return hours(1);
    case ScheduleInterval::daily:
        return hours(24);
    case ScheduleInterval::weekly:
        return hours(24 * 7);
    }
    // A value outside the enum counts as daily, so the result is never zero.
    return hours(24);
}

AutoTransferRule::AutoTransferRule(QString id) : m_id(std::move(id)) {}

// Only the id and the target are set. The other fields keep their member defaults, so a new rule
// is enabled and describes itself as "On any Wi-Fi network" until an ssid is set.
AutoTransferRule AutoTransferRule::blank(const QString &targetId) {
    AutoTransferRule rule(newUuid());
    rule.m_targetId = targetId;
    return rule;
}

// Only the fields of the current trigger are read. A place name left over from an earlier location
// trigger does not show once the trigger is charging.
QString AutoTransferRule::describe() const {
    switch (m_trigger) {
    case AutoTrigger::wifi:
        return m_ssid.isEmpty() ? QStringLiteral("On any Wi-Fi network")
                                : QStringLiteral("On Wi-Fi \u201C%1\u201D").arg(m_ssid);
    case AutoTrigger::schedule:
        return label(m_interval);
    case AutoTrigger::instant:
        return QStringLiteral("Right after capture");
    case AutoTrigger::charging:
        return QStringLiteral("While charging");
    case AutoTrigger::location:
        return m_placeName.isEmpty() ? QStringLiteral("At a saved place") : QStringLiteral("At ") + m_placeName;
    }
    return {};
}

// An empty optional keeps the old value, while an optional holding an empty string replaces it:
// that is how an ssid or a place name is cleared.
AutoTransferRule AutoTransferRule::copyWith(const Changes &c) const {
    AutoTransferRule r = *this;
    r.m_targetId = c.targetId.value_or(m_targetId);
    r.m_enabled = c.enabled.value_or(m_enabled);
    r.m_trigger = c.trigger.value_or(m_trigger);
    r.m_ssid = c.ssid.value_or(m_ssid);
    r.m_interval = c.interval.value_or(m_interval);
    r.m_latitude = c.latitude.value_or(m_latitude);
    r.m_longitude = c.longitude.value_or(m_longitude);
    r.m_radiusMeters = c.radiusMeters.value_or(m_radiusMeters);
    r.m_placeName = c.placeName.value_or(m_placeName);
    r.m_requiresCharging = c.requiresCharging.value_or(m_requiresCharging);
    r.m_requiresWifi = c.requiresWifi.value_or(m_requiresWifi);
    // Both sides are optionals, so assigning without this test would erase the last run whenever a
    // change leaves it out.
    if (c.lastRunAt)
        r.m_lastRunAt = c.lastRunAt;
    return r;
}

AutoTransferRule AutoTransferRule::fromJson(const Json &o) {
    json::requireObject(o, "rule");
    // A null id counts as missing and throws too; an empty text is accepted.
    const Json *id = json::find(o, "id");
    if (!id || !id->is_string())
        throw ModelJsonError("rule without an \"id\" text");
    AutoTransferRule r(QString::fromStdString(id->get_ref<const std::string &>()));
    r.m_targetId = json::readText(o, "targetId", QString());
    r.m_enabled = json::readBool(o, "enabled", true);
    // Enum fields are lenient, unlike the others: a trigger name this code does not know becomes
    // wifi and does not throw.
    r.m_trigger = json::readEnum<AutoTrigger>(o, "trigger", AutoTrigger::wifi);
    r.m_ssid = json::readText(o, "ssid", QString());
    r.m_interval = json::readEnum<ScheduleInterval>(o, "interval", ScheduleInterval::daily);
    r.m_latitude = json::readDouble(o, "latitude", 0);
    r.m_longitude = json::readDouble(o, "longitude", 0);
    // The fallbacks here repeat the member initialisers in the class. Change both together, or a
    // rule read without a key will differ from one built from its id alone.
    r.m_radiusMeters = json::readDouble(o, "radiusMeters", 150);
    r.m_placeName = json::readText(o, "placeName", QString());
    r.m_requiresCharging = json::readBool(o, "requiresCharging", false);
    r.m_requiresWifi = json::readBool(o, "requiresWifi", true);
    if (const Json *last = json::find(o, "lastRunAt")) {
        if (!last->is_string())
            throw ModelJsonError("\"lastRunAt\" is not text");
        // Unreadable text means "never ran", not a broken rule.
        r.m_lastRunAt = parseIsoTimestamp(QString::fromStdString(last->get_ref<const std::string &>()));
    }
    return r;
}

Json AutoTransferRule::toJson() const {
    Json o = Json::object();
    o["id"] = json::text(m_id);
    o["targetId"] = json::text(m_targetId);
    o["enabled"] = m_enabled;
    o["trigger"] = json::text(toName(m_trigger));
    o["ssid"] = json::text(m_ssid);
    o["interval"] = json::text(toName(m_interval));
    o["latitude"] = m_latitude;
    o["longitude"] = m_longitude;
    o["radiusMeters"] = m_radiusMeters;
    o["placeName"] = json::text(m_placeName);
    o["requiresCharging"] = m_requiresCharging;
    o["requiresWifi"] = m_requiresWifi;
    // A rule that never ran stores null, which reads back as no value. Both branches are wrapped
    // in Json because the conditional needs one common type.
    o["lastRunAt"] = m_lastRunAt ? Json(json::text(m_lastRunAt->toLocalIso())) : Json(nullptr);
    return o;
}

} // namespace mv
