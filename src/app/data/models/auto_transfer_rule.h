#pragma once

#include "app/data/models/enum_names.h"
#include "app/data/models/json.h"
#include "clock/timestamp.h"

#include <QString>

#include <chrono>
#include <optional>

namespace mv {

// What makes an automatic-transfer rule fire.
enum class AutoTrigger { wifi, schedule, instant, charging, location };
// The period of a schedule rule.
enum class ScheduleInterval { hourly, daily, weekly };

template <> struct EnumNames<AutoTrigger> {
    static constexpr std::array<const char *, 5> names{"wifi", "schedule", "instant", "charging", "location"};
};
template <> struct EnumNames<ScheduleInterval> {
    static constexpr std::array<const char *, 3> names{"hourly", "daily", "weekly"};
};

QString label(AutoTrigger trigger);
QString description(AutoTrigger trigger);
QString label(ScheduleInterval interval);
std::chrono::seconds period(ScheduleInterval interval);

// When new photos and videos go to one destination without the user asking.
// An immutable value: changes are copies that keep the id.
class AutoTransferRule {
public:
    struct Changes {
        std::optional<QString> targetId{};
        std::optional<bool> enabled{};
        std::optional<AutoTrigger> trigger{};
        std::optional<QString> ssid{};
        std::optional<ScheduleInterval> interval{};
        std::optional<double> latitude{};
        std::optional<double> longitude{};
        std::optional<double> radiusMeters{};
        std::optional<QString> placeName{};
        std::optional<bool> requiresCharging{};
        std::optional<bool> requiresWifi{};
        std::optional<Timestamp> lastRunAt{}; // cannot be cleared this way
    };

    // A rule with `id` and every other field at its JSON default.
    explicit AutoTransferRule(QString id);
    // A new rule for the rule editor, with a new id.
    static AutoTransferRule blank(const QString &targetId);

    const QString &id() const { return m_id; }
    bool enabled() const { return m_enabled; }
    AutoTrigger trigger() const { return m_trigger; }
    const QString &targetId() const { return m_targetId; }
    const QString &ssid() const { return m_ssid; }
    ScheduleInterval interval() const { return m_interval; }
    double latitude() const { return m_latitude; }
    double longitude() const { return m_longitude; }
    double radiusMeters() const { return m_radiusMeters; }
    const QString &placeName() const { return m_placeName; }
    bool requiresCharging() const { return m_requiresCharging; }
    bool requiresWifi() const { return m_requiresWifi; }
    const std::optional<Timestamp> &lastRunAt() const { return m_lastRunAt; }

    // The one-line summary for rule lists and the log.
    QString describe() const;

    AutoTransferRule copyWith(const Changes &changes) const;

    // Throws ModelJsonError when "id" is missing or a value has the wrong type.
    static AutoTransferRule fromJson(const Json &object);
    Json toJson() const;

    friend bool operator==(const AutoTransferRule &, const AutoTransferRule &) = default;

private:
    QString m_id;
    bool m_enabled = true;
    AutoTrigger m_trigger = AutoTrigger::wifi;
    QString m_targetId;
    QString m_ssid;
    ScheduleInterval m_interval = ScheduleInterval::daily;
    double m_latitude = 0;
    double m_longitude = 0;
    double m_radiusMeters = 150;
    QString m_placeName;
    bool m_requiresCharging = false;
    bool m_requiresWifi = true;
    std::optional<Timestamp> m_lastRunAt;
};

} // namespace mv
