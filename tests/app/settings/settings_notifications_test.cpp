// The Settings tab's notification switch on the desktop's notification service, on a
// private bus (scripts/test-servers/dbus-session.sh): without one, and with
// python3-dbusmock's notification daemon.

#include "settings_rig.h"

#include "app/services/platform/notifications.h"
#include "mv_test/dbus_mock.h"
#include "mv_test/fake_clock.h"
#include "mv_test/fake_secure_store.h"

using namespace mv;
using namespace mv::test;
using namespace std::chrono_literals;

namespace {

const QString kNotify = QStringLiteral("org.freedesktop.Notifications");
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");

class SettingsNotifications : public SettingsTabTest {
protected:
    void SetUp() override
    {
        // Has to come before the base SetUp, which builds the container and at once stores an
        // empty password through secrets. Set later, that write would go to the desktop keyring.
        secrets = std::make_shared<FakeSecureStore>();
        SettingsTabTest::SetUp();
    }
    // The tab asking the bus's notification service through a real Notifications.
    void switchOn(Notifications &notifications, const std::function<void()> &whenStored)
    {
        // Starts from the rig's deps, whose own request only counts the ask and answers false.
        SettingsTab::Deps d = deps();
        d.requestNotifications = [&notifications] { return notifications.requestPermission(); };
        // Stored as off first, so that the click turns it on. This happens before the connection
        // below, so whenStored doesn't see it.
        runSync(container->read(settingsProvider).patch(
            [](const AppSettings &s) { return s.copyWith({.notificationsEnabled = false}); }));
        show(Brightness::dark, AppLook::darkroom, {760, 1000}, d);
        // The tab is the context object, so the connection outlives this call and ends with the
        // tab; whenStored is copied for that reason. It runs on each change that finds the switch
        // on, possibly more than once.
        QObject::connect(&container->read(settingsProvider), &ProviderBase::changed, shown->tab, [&, whenStored] {
            if (settings().notificationsEnabled())
                whenStored();
        });
        click(row("notifications"));
        waitFor([&] { return settings().notificationsEnabled(); });
        settleWork();
    }
};

TEST_F(SettingsNotifications, SwitchedOnWithoutANotificationService)
{
    // With an owner for the name on the bus, the test would not reach the refusal.
    ASSERT_FALSE(nameOnBus(kNotify));
    FakeClock clock;
    Notifications notifications(QDBusConnection::sessionBus(), clock);
    switchOn(notifications, [] {});
    EXPECT_TRUE(settings().notificationsEnabled());
    // Reads the preference file through a fresh container, so the value was saved and not just
    // held in memory.
    EXPECT_TRUE(reloaded().notificationsEnabled());
    EXPECT_FALSE(SnackBarHost::of(shown->tab)->showing()) << "a refusal is not an error";

    // Off is stored at once.
    click(row("notifications"));
    settleWork();
    EXPECT_FALSE(reloaded().notificationsEnabled());
}

TEST_F(SettingsNotifications, AskedFirstThenSwitchedOn)
{
    DBusMock daemon(kNotify, {"--template", "notification_daemon"});
    ASSERT_TRUE(daemon.started);
    FakeClock clock;
    Notifications notifications(QDBusConnection::sessionBus(), clock);
    // -1 means not stored yet, while 0 would mean stored with no call made. The guard below keeps
    // the count from the first change, so calls made after storing can't hide a wrong order.
    int askedBeforeStored = -1;
    switchOn(notifications, [&] {
        if (askedBeforeStored < 0)
            askedBeforeStored = static_cast<int>(
                mockCalls(kNotify, kNotifyPath, QStringLiteral("GetServerInformation")).size() +
                mockCalls(kNotify, kNotifyPath, QStringLiteral("GetCapabilities")).size());
    });
    EXPECT_GT(askedBeforeStored, 0) << "switched on before the service was asked";
    EXPECT_TRUE(reloaded().notificationsEnabled());
    // Looks for true anywhere in the list, as earlier changes to the settings may have passed on
    // values too.
    EXPECT_TRUE(notificationsPassedOn.contains(true));
}

} // namespace
