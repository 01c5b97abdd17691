/*
 * Checks the plain functions behind the Settings rows, with no window, store or server. Typed
 * answers go in as text and come back as a usable value or nullopt, which stands for a refused
 * answer. Other cases check which changed fields concern the receive server, and what the library
 * and password rows say for a given password.
 */
#include "app/state/settings/settings_rows.h"

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::settings_rows;

namespace {

TEST(SettingsRows, PortAnswers)
{
    // Both ends of the range 1024 to 65535 are accepted and their outer neighbours refused. A
    // sign, a blank, a hex prefix or a decimal point is refused even where the number would fit:
    // 0x7d0 is 2000. A leading zero is dropped, so 05580 gives 5580 and is not read as octal.
    const QList<std::pair<QString, std::optional<int>>> cases = {
        {"1023", std::nullopt}, {"65536", std::nullopt},   {"abc", std::nullopt},    {"", std::nullopt},
        {"1024", 1024},         {"65535", 65535},          {"+2000", std::nullopt},  {" 2000", std::nullopt},
        {"0x7d0", std::nullopt}, {"2000.0", std::nullopt}, {"99999999999", std::nullopt}, {"05580", 5580},
        {"\u0663\u0663\u0663\u0663", std::nullopt}, // Arabic-Indic digits are not taken as a number
    };
    for (const auto &[answer, expected] : cases)
        EXPECT_EQ(acceptedPort(answer), expected) << answer.toStdString();
}

TEST(SettingsRows, NameAnswers)
{
    EXPECT_EQ(acceptedName(QStringLiteral("   ")), std::nullopt);
    EXPECT_EQ(acceptedName(QString()), std::nullopt);
    EXPECT_EQ(acceptedName(QStringLiteral("\t\n")), std::nullopt);
    EXPECT_EQ(acceptedName(QStringLiteral("  Studio  ")), QStringLiteral("Studio"));
    // Only the ends are trimmed; the two blanks inside stay.
    EXPECT_EQ(acceptedName(QStringLiteral("A  B")), QStringLiteral("A  B"));
}

TEST(SettingsRows, OnlyReceiveFieldsRestartTheServer)
{
    // One field per case, so a failing index points to one field. Being set is what counts, not
    // the value: serverRequiresPassword gives true although it is set to false.
    const QList<std::pair<AppSettings::Changes, bool>> cases = {
        {{.deviceName = "x"}, true},
        {{.serverPort = 2000}, true},
        {{.serverUsername = "u"}, true},
        {{.serverRequiresPassword = false}, true},
        {{.discoverable = true}, true},
        {{.shareLibrary = true}, true},
        {{.allowCellular = true}, false},
        {{.iphoneWifi = true}, false},
        {{.skipAlreadyTransferred = false}, false},
        {{.concurrency = 4}, false},
        {{.confirmDeletions = false}, false},
        {{.look = AppLook::paper}, false},
        {{.themeMode = AppThemeMode::dark}, false},
        {{.notificationsEnabled = true}, false},
    };
    for (int i = 0; i < cases.size(); ++i)
        EXPECT_EQ(touchesReceiveServer(cases[i].first), cases[i].second) << "case " << i;
}

TEST(SettingsRows, LibraryWarningAndPassword)
{
    const AppSettings sharing = AppSettings::defaults().copyWith({.serverRequiresPassword = true, .shareLibrary = true});
    const QString warning = QStringLiteral("Anyone on this network can browse your photos \u2014 set a password");
    EXPECT_EQ(shareLibrarySubtitle(sharing, QString()), warning);
    // A stored password doesn't help while none is required, so the warning stays. It goes only
    // when a password is both required and set, or when the library isn't shared.
    EXPECT_EQ(shareLibrarySubtitle(sharing.copyWith({.serverRequiresPassword = false}), QStringLiteral("pw")), warning);
    EXPECT_NE(shareLibrarySubtitle(sharing, QStringLiteral("pw")), warning);
    EXPECT_NE(shareLibrarySubtitle(sharing.copyWith({.shareLibrary = false}), QString()), warning);
    EXPECT_EQ(passwordValue(QString()), QStringLiteral("NONE"));
    EXPECT_EQ(passwordSubtitle(QString()), QStringLiteral("Not set \u2014 receiving stays open"));
    // A single blank counts as a password. One character still shows eight bullets, so the mask
    // doesn't give the length away.
    EXPECT_EQ(passwordValue(QStringLiteral(" ")), QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"));
    EXPECT_TRUE(passwordSubtitle(QStringLiteral(" ")).isEmpty());
}

} // namespace
