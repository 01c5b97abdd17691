#pragma once

// The window the program shows, for screen tests. Screens tested in a window of
// their own look right in the test and wrong in the program when the program themes
// a place the test does not; here the window is composed as the program composes
// it: the host's MainWindow, App's root (MurnavelleApp) in its content area, the
// theme put on by App where App puts it (the whole window, so dialogs, sheets and
// messages over App are themed as in the program), the shell with its intro tapped
// away, and screens reached through the calls a user's click makes.
//
//   UiTest fixture (tests/app/widgets/ui_fixture.h): the fake UI clock is current.
//   ProviderContainer container;            // the test's overrides first
//   AppWindow::Options o;
//   o.tabs[size_t(ShellTab::settings)] = [&] { return new SettingsTab(container, deps); };
//   AppWindow app(container, o);            // shown, active, start-up done, intro gone
//   app.openTab(ShellTab::settings);        // a click on its sidebar item
//   app.setBrightness(Brightness::light);   // the system turns light (theme mode Auto)
//   app.push(page, title);                  // a full-window page, as screens push them
//   Dialog *d = app.dialog();               // the overlay showing now
//   app.shoot("settings", "tab-light");     // <build>/screenshots/settings/tab-light.png
//
// Providers the test has not overridden get quiet stand-ins: a start-up that is done
// at once, settings in memory (theme mode Auto, so setBrightness decides), and a job
// stream that never sends. Pixel and keyboard helpers for screens are in
// mv_test/screen_checks.h.

#include "app/state/common/app_providers.h"
#include "app/ui/home/home_shell.h"
#include "app/ui/home/murnavelle_app.h"
#include "app/ui/widgets/stock.h"
#include "engine/messenger.h"
#include "host/main_window.h"

#include <QImage>
#include <QString>

#include <array>
#include <functional>
#include <memory>

namespace mv::test {

class AppWindow {
public:
    struct Options {
        QSize size{960, 760};
        Brightness brightness = Brightness::dark;
        // The shell's tab views by ShellTab; the others show their placeholder.
        std::array<ShellTabView, 7> tabs;
        MiniProgressBar::Controls jobControls;
        // The host's launcher window switched on and off, given the window (recorded
        // only, when empty).
        std::function<void(host::MainWindow &, bool)> setLauncher;
        // Anything else of App's dependencies, before App is made.
        std::function<void(MurnavelleApp::Deps &)> adjust;
        // Leave the intro up (the test dismisses it, or looks at it).
        bool keepIntro = false;
        // App as made, before the window is shown (to watch its first frames).
        std::function<void(MurnavelleApp &)> made;
    };

    explicit AppWindow(ProviderContainer &container);
    AppWindow(ProviderContainer &container, Options options);
    ~AppWindow();
    AppWindow(const AppWindow &) = delete;
    AppWindow &operator=(const AppWindow &) = delete;

    host::MainWindow &window() const { return *m_window; }
    MurnavelleApp &app() const { return *m_app; }
    HomeShell &shell() const { return *m_app->shell(); }
    Navigator &navigator() const { return *m_app->navigator(); }
    ProviderContainer &container() const { return m_container; }
    // What the shell asked of the launcher window, in order.
    const QList<bool> &launcherCalls() const { return m_launcher; }

    // The system's appearance turns light or dark; App follows while the settings'
    // theme mode is Auto. Open overlays follow too.
    void setBrightness(Brightness brightness);
    Brightness brightness() const;

    // Brings a tab up as a click on its sidebar item (or bottom bar entry) does, and
    // answers its view.
    QWidget *openTab(ShellTab tab);
    // Pushes a full-window page on the root navigator, as the screens push theirs.
    void push(QWidget *page, const QString &title);

    // The dialog or sheet showing now (one that closed may still wait for its deletion).
    Dialog *dialog() const;
    BottomSheet *sheet() const;

    // Posted events, `ms` of UI time (when the fake UI clock is current), and what
    // that set off.
    void settle(int ms = 400) const;
    // The window as it is on screen.
    QImage grab() const;
    // Saves grab() as <build>/screenshots/<area>/<name>.png and answers the picture.
    QImage shoot(const QString &area, const QString &name) const;

    // A left click in the middle of `w`, as a user's.
    static void click(QWidget *w);

private:
    ProviderContainer &m_container;
    Engine m_engine;
    std::unique_ptr<host::MainWindow> m_window;
    SystemAppearance m_appearance{nullptr, false};
    SystemTextScale m_textScale{nullptr, false};
    MurnavelleApp *m_app = nullptr;
    QList<bool> m_launcher;
};

// Folder for pictures of an area: <build>/screenshots/<area>, made when missing.
QString screenshotDir(const QString &area);

} // namespace mv::test
