#pragma once

#include "app/data/db/sql.h"
#include "app/services/platform/apple_device.h"
#include "app/state/providers.h"
#include "app/state/rules_controller.h"
#include "app/state/settings_controller.h"
#include "app/state/targets_controller.h"

#include <QList>

#include <array>

namespace mv {

// Whether the application is in the foreground. The ui layer feeds it from
// QGuiApplication::applicationStateChanged (on X11 that follows the focus).
class AppLifecycle : public ProviderBase {
    Q_OBJECT
public:
    using ProviderBase::ProviderBase;

    bool active() const { return m_active; }
    // Emits `resumed` when the application becomes active again.
    void setActive(bool active);

Q_SIGNALS:
    void resumed();

private:
    bool m_active = true;
};

// The tabs of the shell, in their order.
enum class ShellTab { home, library, devices, routes, activity, receive, settings };

// The tabs the shell shows, in order; the library is built but not shown.
const std::array<ShellTab, 6> &visibleShellTabs();
// The tab's index among the visible ones, or -1.
int shellTabPosition(ShellTab tab);

extern const Provider<SettingsController> settingsProvider;
extern const Provider<TargetsController> targetsProvider;
extern const Provider<RulesController> rulesProvider;
extern const Provider<AppLifecycle> appLifecycleProvider;
// The selected tab's position among the visible tabs; 0 (home) at first.
extern const Provider<StateProvider<int>> shellTabProvider;
// At most 100 history rows, latest first; the Activity screen invalidates it.
extern const Provider<FutureProvider<QList<sql::Row>>> historyProvider;
// Polls the host only while a screen watches it.
extern const Provider<StreamProvider<QList<AppleDevice>>> appleDevicesProvider;
// Asked again each time the application becomes active.
extern const Provider<FutureProvider<bool>> fullDiskAccessProvider;

class MacSystem;
// The two host-bridge providers on a given bridge (the definitions use the process's).
std::unique_ptr<StreamProvider<QList<AppleDevice>>> makeAppleDevicesProvider(MacSystem &system);
std::unique_ptr<FutureProvider<bool>> makeFullDiskAccessProvider(ProviderContainer &container, MacSystem &system);

// Selects a visible tab; a tab the shell does not show changes nothing.
void goToTab(ProviderContainer &container, ShellTab tab);

} // namespace mv
