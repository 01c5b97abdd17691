#include "app/core/iso_time.h"
#include "app/data/models/auto_transfer_rule.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace mv;

namespace {
// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *zone) {
        if (const char *old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_old;
};
} // namespace

TEST(AutoTransferRuleTest, ExactJsonOfABlankRule) {
    const AutoTransferRule rule = AutoTransferRule::blank(QStringLiteral("t-1"));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
            .match(rule.id())
            .hasMatch())
        << rule.id().toStdString();
    EXPECT_NE(AutoTransferRule::blank(QString()).id(), rule.id());
    EXPECT_EQ(rule.toJson().dump(),
              R"({"id":")" + rule.id().toStdString() +
                  R"(","targetId":"t-1","enabled":true,"trigger":"wifi","ssid":"","interval":"daily",)"
                  R"("latitude":0.0,"longitude":0.0,"radiusMeters":150.0,"placeName":"","requiresCharging":false,)"
                  R"("requiresWifi":true,"lastRunAt":null})");
}

TEST(AutoTransferRuleTest, ReadingFromJson) {
    struct Case {
        const char *json;
        bool fails;
        AutoTransferRule::Changes expected; // applied to AutoTransferRule("r")
    };
    const Case cases[] = {
        {R"({"id":"r"})", false, {}},
        {R"({"id":"r","trigger":"bluetooth","interval":"monthly"})", false, {}},
        {R"({"id":"r","trigger":3,"interval":null})", false, {}},
        {R"({"id":"r","trigger":"location","interval":"weekly"})",
         false,
         {.trigger = AutoTrigger::location, .interval = ScheduleInterval::weekly}},
        {R"({"id":"r","latitude":12,"longitude":-3,"radiusMeters":1e3})",
         false,
         {.latitude = 12.0, .longitude = -3.0, .radiusMeters = 1000.0}},
        {R"({"id":"r","lastRunAt":"yesterday"})", false, {}},
        {R"({"id":"r","lastRunAt":"2024-02-30T10:00:00.000"})", false, {}},
        {R"({"id":"r","lastRunAt":"2024-05-01T09:03:07.5Z"})",
         false,
         {.lastRunAt = Timestamp::fromUs(1714554187'500000)}},
        {R"({"id":"r","enabled":null,"ssid":null,"targetId":"t"})", false, {.targetId = QStringLiteral("t")}},
        {R"({})", true, {}},
        {R"({"id":null})", true, {}},
        {R"({"id":7})", true, {}},
        {R"({"id":"r","enabled":"yes"})", true, {}},
        {R"({"id":"r","ssid":5})", true, {}},
        {R"({"id":"r","latitude":"12"})", true, {}},
        {R"({"id":"r","lastRunAt":1714554187})", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        if (c.fails) {
            EXPECT_THROW(AutoTransferRule::fromJson(Json::parse(c.json)), ModelJsonError);
            continue;
        }
        EXPECT_EQ(AutoTransferRule::fromJson(Json::parse(c.json)),
                  AutoTransferRule(QStringLiteral("r")).copyWith(c.expected));
    }
}

TEST(AutoTransferRuleTest, Describe) {
    const AutoTransferRule r(QStringLiteral("r"));
    struct Case {
        AutoTransferRule::Changes changes;
        QString expected;
    };
    const Case cases[] = {
        {{.ssid = QStringLiteral("Home")}, QStringLiteral("On Wi-Fi \u201CHome\u201D")},
        {{}, QStringLiteral("On any Wi-Fi network")},
        {{.trigger = AutoTrigger::schedule, .interval = ScheduleInterval::hourly}, QStringLiteral("Hourly")},
        {{.trigger = AutoTrigger::schedule}, QStringLiteral("Daily")},
        {{.trigger = AutoTrigger::instant}, QStringLiteral("Right after capture")},
        {{.trigger = AutoTrigger::charging}, QStringLiteral("While charging")},
        {{.trigger = AutoTrigger::location}, QStringLiteral("At a saved place")},
        {{.trigger = AutoTrigger::location, .placeName = QStringLiteral("Office")}, QStringLiteral("At Office")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(r.copyWith(c.changes).describe(), c.expected);
}

TEST(AutoTransferRuleTest, CopyWithKeepsIdAndLastRun) {
    const AutoTransferRule ran = AutoTransferRule(QStringLiteral("r")).copyWith({.lastRunAt = Timestamp::fromMs(5)});
    const AutoTransferRule copy = ran.copyWith({.targetId = QStringLiteral("t2"), .trigger = AutoTrigger::instant});
    EXPECT_EQ(copy.id(), "r");
    EXPECT_EQ(copy.lastRunAt(), Timestamp::fromMs(5));
    EXPECT_EQ(copy.targetId(), "t2");
    // The fields of another trigger keep their values across a switch.
    const AutoTransferRule wifi = ran.copyWith({.ssid = QStringLiteral("Home")});
    EXPECT_EQ(wifi.copyWith({.trigger = AutoTrigger::schedule}).copyWith({.trigger = AutoTrigger::wifi}), wifi);
}

TEST(AutoTransferRuleTest, LastRunAtRoundTripsToTheMicrosecondInLocalTime) {
    ScopedTimeZone berlin("Europe/Berlin");
    struct Case {
        std::int64_t us;
        const char *localText;
    };
    const Case cases[] = {
        {1705314896'123456, "2024-01-15T11:34:56.123456"}, // winter, UTC+1
        {1720999999'250000, "2024-07-15T01:33:19.250"},    // summer, UTC+2
        {1720999999'000000, "2024-07-15T01:33:19.000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.localText);
        const AutoTransferRule rule =
            AutoTransferRule(QStringLiteral("r")).copyWith({.lastRunAt = Timestamp::fromUs(c.us)});
        const Json json = rule.toJson();
        EXPECT_EQ(json["lastRunAt"].get<std::string>(), c.localText);
        const AutoTransferRule back = AutoTransferRule::fromJson(Json::parse(json.dump()));
        ASSERT_TRUE(back.lastRunAt());
        EXPECT_EQ(back.lastRunAt()->us, c.us);
        EXPECT_EQ(back, rule);
    }
}

TEST(IsoTimestampTest, Forms) {
    ScopedTimeZone berlin("Europe/Berlin");
    struct Case {
        const char *text;
        std::optional<std::int64_t> us;
    };
    const Case cases[] = {
        {"2024-05-01T09:03:07.123Z", 1714554187'123000},
        {"2024-05-01T11:03:07.123+02:00", 1714554187'123000},
        {"2024-05-01T04:33:07.1-04:30", 1714554187'100000},
        {"2024-05-01T11:03:07.123", 1714554187'123000}, // local, summer time
        {"2024-05-01T11:03:07", 1714554187'000000},
        {"2024-05-01T11:03:07.12", 1714554187'120000},
        {"2024-01-01T00:00:00.000001Z", 1704067200'000001},
        {"2024-02-29T00:00:00Z", 1709164800'000000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-05-01T09:03:07.1234567Z", std::nullopt},
        {"2024-05-01T09:03:07.Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01 09:03:07Z", std::nullopt},
        {"2024-05-01T09:03:07+0200", std::nullopt},
        {"2024-05-01T09:03:07Zjunk", std::nullopt},
        {"2024-5-01T09:03:07Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseIsoTimestamp(QString::fromLatin1(c.text));
        ASSERT_EQ(parsed.has_value(), c.us.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->us, *c.us);
        }
    }
}
