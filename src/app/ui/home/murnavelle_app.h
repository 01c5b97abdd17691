#pragma once

#include "app/core/providers.h"
#include "app/state/settings/settings_controller.h"
#include "app/state/shell/foreground.h"
#include "app/ui/home/home_shell.h"
#include "app/ui/widgets/app_theme.h"

#include <QPointer>
#include <QWidget>

namespace mv {

class Navigator;

// The root of App's widgets in the host's window. It turns the settings into the
// light or dark theme of their look and puts it on the whole window it is shown in,
// overlays included (applied at once, also when the system's appearance changes),
// draws text at the system's text scale limited to 0.9–1.3, speaks English (United
// States), follows the application's return to the foreground, and holds the one
// root navigator whose first page is the shell.
class MurnavelleApp : public QWidget {
    Q_OBJECT
public:
    struct Deps {
        // The system's appearance and text scale; made (following the portal) when none.
        SystemAppearance *appearance = nullptr;
        SystemTextScale *textScale = nullptr;
        ForegroundFollower::Deps foreground;
        HomeShell::Deps shell;
        static Deps system();
    };

    explicit MurnavelleApp(ProviderContainer &container = ProviderContainer::root(), Deps deps = Deps::system(),
                           QWidget *parent = nullptr);
    ~MurnavelleApp() override;

    Navigator *navigator() const { return m_navigator; }
    HomeShell *shell() const { return m_shell; }
    Brightness brightness() const { return m_brightness; }
    AppLook look() const { return m_look; }
    ForegroundFollower &foreground() const { return *m_foreground; }

protected:
    bool event(QEvent *e) override;
    // Tab and Shift+Tab go through App's controls in reading order.
    bool focusNextPrevChild(bool next) override;

private:
    void applyTheme();
    void applyTextScale();

    ProviderContainer &m_container;
    SystemAppearance *m_appearance;
    SystemTextScale *m_textScale;
    Watch<SettingsController> m_settings;
    ForegroundFollower *m_foreground;
    Navigator *m_navigator;
    HomeShell *m_shell;
    Brightness m_brightness = Brightness::dark;
    AppLook m_look = AppLook::darkroom;
    bool m_themed = false;
    QPointer<QWidget> m_themedRoot;
};

} // namespace mv
