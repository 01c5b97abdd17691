// The Settings tab on the real stores and a real receive server. Runs under
// scripts/test-servers/keyring-session.sh; the tests run in its first phase (a
// keyring on a private bus), the others skip.

#include "settings_rig.h"

#include "app/core/platform_texts.h"
#include "app/state/rules_controller.h"
#include "mv_test/keyring.h"

#include <QFile>
#include <QSlider>

using namespace mv;
using namespace mv::test;

namespace {

AutoTransferRule rule(const QString &id, bool enabled)
{
    return AutoTransferRule(id).copyWith({.targetId = QStringLiteral("t1"), .enabled = enabled});
}

class SettingsTab1 : public SettingsTabTest {
protected:
    void SetUp() override
    {
        if (keyringPhase() != 1)
            GTEST_SKIP() << "runs in keyring phase 1";
        SettingsTabTest::SetUp();
    }
};

TEST_F(SettingsTab1, RowsFollowTheirProviders)
{
    show();
    SettingsTab *tab = shown->tab;
    EXPECT_EQ(tab->bar()->title(), QStringLiteral("Settings"));

    // Connection: stand-ins until the first status, then its label and address.
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("Checking\u2026")));
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("\u2014")));
    ASSERT_TRUE(net);
    net->push(NetStatus{NetKind::wifi, QStringLiteral("Home <b>"), QStringLiteral("192.168.1.20")});
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("Wi-Fi \u00b7 Home <b>")));
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("192.168.1.20")));
    net->push(NetStatus{NetKind::none, std::nullopt, std::nullopt});
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("Offline")));
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("\u2014")));

    // Full Disk Access: always granted here, with no tap and no chevron.
    auto *access = qobject_cast<SettingTile *>(tab->row("fullDiskAccess"));
    ASSERT_TRUE(access);
    EXPECT_TRUE(textsUnder(access).contains(QStringLiteral("ON")));
    EXPECT_TRUE(textsUnder(access).contains(platform_texts::kFullDiskAccessOn.toString()));
    EXPECT_FALSE(access->tappable());
    EXPECT_FALSE(access->showsChevron());
    EXPECT_EQ(fullDiskAccessAsks, 1);

    // Rule counts.
    struct Case {
        QList<AutoTransferRule> rules;
        QString header, tile;
    };
    const QList<Case> cases = {
        {{}, QStringLiteral("Off"), QStringLiteral("No rules yet")},
        {{rule("a", false), rule("b", false)}, QStringLiteral("0 active"), QStringLiteral("0 of 2 rules active")},
        {{rule("c", true)}, QStringLiteral("1 active"), QStringLiteral("1 of 1 rule active")},
    };
    RulesController &rules = container->read(rulesProvider);
    for (const Case &c : cases) {
        for (const AutoTransferRule &r : rules.state())
            runSync(rules.remove(r.id()));
        for (const AutoTransferRule &r : c.rules)
            runSync(rules.upsert(r));
        EXPECT_TRUE(rowTexts("autotransfer").contains(c.header)) << c.header.toStdString();
        EXPECT_TRUE(rowTexts("automaticTransfers").contains(c.tile)) << c.tile.toStdString();
    }

    // Texts of this system.
    EXPECT_TRUE(textsUnder(tab->row("iphoneWifi")).contains(platform_texts::kIPhoneWifiNote.toString()));
    EXPECT_TRUE(textsUnder(tab->row("backgroundNote")).join(' ').startsWith(
        QStringLiteral("The system decides when a background app may run")));
    EXPECT_TRUE(textsUnder(tab->row("footer")).contains(QStringLiteral("v1.0")));
}

TEST_F(SettingsTab1, PromptAnswersAreCheckedByTheirRows)
{
    show();
    const AppSettings before = settings();
    // Port: only whole numbers from 1024 to 65535.
    for (const QString &refused : {QStringLiteral("1023"), QStringLiteral("65536"), QStringLiteral("abc"),
                                   QString(), QStringLiteral("+2000"), QStringLiteral(" 2000")}) {
        answerPrompt("serverPort", refused);
        EXPECT_EQ(settings().serverPort(), before.serverPort()) << refused.toStdString();
    }
    for (const int accepted : {1024, 65535}) {
        answerPrompt("serverPort", QString::number(accepted));
        EXPECT_EQ(settings().serverPort(), accepted);
        EXPECT_TRUE(rowTexts("serverPort").contains(QString::number(accepted)));
    }
    EXPECT_EQ(reloaded().serverPort(), 65535);

    // Names: blanks refused, blanks around trimmed. The device name's hint is this computer's.
    answerPrompt("deviceName", QStringLiteral("   "));
    EXPECT_EQ(settings().deviceName(), QStringLiteral("Desk"));
    answerPrompt("deviceName", QStringLiteral("  Studio  "));
    EXPECT_EQ(settings().deviceName(), QStringLiteral("Studio"));
    answerPrompt("serverUsername", QStringLiteral("   "));
    EXPECT_EQ(settings().serverUsername(), before.serverUsername());
    answerPrompt("serverUsername", QStringLiteral("  anna  "));
    EXPECT_EQ(settings().serverUsername(), QStringLiteral("anna"));
    EXPECT_EQ(reloaded().deviceName(), QStringLiteral("Studio"));
    EXPECT_EQ(reloaded().serverUsername(), QStringLiteral("anna"));

    // The password is stored exactly as typed, blanks and all.
    ReceivePasswordController &password = container->read(serverPasswordProvider);
    answerPrompt("serverPassword", QStringLiteral(" a b "));
    EXPECT_EQ(password.state(), QStringLiteral(" a b "));
    answerPrompt("serverPassword", QString());
    EXPECT_EQ(password.state(), QString());

    // Cancel and Escape change nothing.
    const AppSettings kept = settings();
    for (const std::optional<QString> &quit : {std::optional<QString>(), std::optional<QString>(QStringLiteral("\x1b"))})
        for (const QString &name : {QStringLiteral("deviceName"), QStringLiteral("serverPort"),
                                    QStringLiteral("serverUsername"), QStringLiteral("serverPassword")}) {
            answerPrompt(name, quit);
            EXPECT_EQ(settings(), kept) << name.toStdString();
        }
    EXPECT_EQ(password.state(), QString());
}

} // namespace
