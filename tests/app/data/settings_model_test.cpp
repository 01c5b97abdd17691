#include "app/data/models/app_settings.h"

#include <gtest/gtest.h>

using namespace mv;

namespace {
Json parse(const char *text) { return Json::parse(text); }
} // namespace

TEST(AppSettingsTest, ExactJsonOfTheDefaults) {
    EXPECT_EQ(AppSettings::defaults().toJson().dump(),
              R"({"themeMode":"system","look":"darkroom","allowCellular":false,"serverEnabled":true,)"
              R"("serverPort":5580,"serverRequiresPassword":true,"serverUsername":"murnavelle","shareLibrary":false,)"
              R"("discoverable":true,"deviceName":"My Phone","skipAlreadyTransferred":true,"concurrency":3,)"
              R"("confirmDeletions":true,"notificationsEnabled":true,"iphoneWifi":true})");
}

TEST(AppSettingsTest, ReadingFieldsFromJson) {
    struct Case {
        const char *json;
        bool fails;
        AppSettings::Changes expected; // applied to the defaults
    };
    const Case cases[] = {
        {"{}", false, {}},
        {R"({"look":"neon"})", false, {}},
        {R"({"look":7,"themeMode":null})", false, {}},
        {R"({"themeMode":"dark","look":"graphite"})",
         false,
         {.themeMode = AppThemeMode::dark, .look = AppLook::graphite}},
        {R"({"serverPort":5580.9})", false, {.serverPort = 5580}},
        {R"({"serverPort":-80.9})", false, {.serverPort = -80}},
        {R"({"concurrency":4.0})", false, {.concurrency = 4}},
        {R"({"deviceName":null,"serverPort":null,"shareLibrary":null})", false, {}},
        {R"({"deviceName":"Den","somethingNew":[1,2]})", false, {.deviceName = QStringLiteral("Den")}},
        {R"({"serverPort":"5580"})", true, {}},
        {R"({"serverPort":1e20})", true, {}},
        {R"({"serverPort":4294967296})", true, {}},
        {R"({"serverPort":18446744073709551615})", true, {}},
        {R"({"allowCellular":1})", true, {}},
        {R"({"allowCellular":"true"})", true, {}},
        {R"({"deviceName":42})", true, {}},
        {R"([1,2])", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        if (c.fails) {
            EXPECT_THROW(AppSettings::fromJson(parse(c.json)), ModelJsonError);
            continue;
        }
        EXPECT_EQ(AppSettings::fromJson(parse(c.json)), AppSettings::defaults().copyWith(c.expected));
    }
}

TEST(AppSettingsTest, JsonRoundTripAndCopyWith) {
    const AppSettings changed = AppSettings::defaults().copyWith({
        .themeMode = AppThemeMode::light,
        .look = AppLook::paper,
        .allowCellular = true,
        .serverEnabled = false,
        .serverPort = 6001,
        .serverRequiresPassword = false,
        .serverUsername = QStringLiteral("ü-user"),
        .shareLibrary = true,
        .discoverable = false,
        .deviceName = QStringLiteral("Büro \"PC\""),
        .skipAlreadyTransferred = false,
        .concurrency = 6,
        .confirmDeletions = false,
        .notificationsEnabled = false,
        .iphoneWifi = false,
    });
    EXPECT_EQ(AppSettings::fromJson(Json::parse(changed.toJson().dump())), changed);
    // Every field differs from its default, so a field dropped by copyWith or the JSON shows.
    const Json a = changed.toJson(), d = AppSettings::defaults().toJson();
    for (auto it = d.begin(); it != d.end(); ++it)
        EXPECT_NE(a[it.key()], it.value()) << it.key();

    const AppSettings renamed = changed.copyWith({.deviceName = QStringLiteral("Other")});
    EXPECT_EQ(renamed.deviceName(), "Other");
    EXPECT_EQ(renamed.copyWith({.deviceName = changed.deviceName()}), changed);
}
