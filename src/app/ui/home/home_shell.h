#pragma once

#include "app/data/models/transfer_job.h"
#include "app/state/common/app_providers.h"
#include "app/state/shell/intro_sequence.h"
#include "app/state/shell/startup.h"
#include "app/ui/home/intro_screen.h"
#include "app/ui/home/mini_progress_bar.h"
#include "app/ui/home/shell_tabs.h"
#include "app/ui/widgets/painted.h"

#include <QPointer>

#include <array>
#include <optional>
#include <vector>

class QStackedWidget;

namespace mv {


class Reveal;
class ShellBottomBar;
class ShellSidebar;
class StartupBanner;
class StatusStrip;
struct ShellActions;

// The window's navigation shell. It starts the start-up task after its first frame,
// keeps the intro over the window (in the launcher window) until start-up has
// settled and the minimum time has passed, or until a click, and shows one tab at a
// time: above a bottom bar below 640 wide, beside a sidebar (68 wide, 164 from 960)
// otherwise, with a status strip along the bottom. Each tab view is built when it is
// first shown or asked for (none before the first frame) and kept from then on,
// whatever the layout. A failed start-up leaves a banner over the content.
class HomeShell : public PaintedView {
    Q_OBJECT
public:
    struct Deps {
        // The start-up task.
        const Provider<FutureProvider<StartupDone>> *bootstrap = &bootstrapProvider;
        // Switches the host's launcher window on or off; not awaited.
        std::function<void(bool)> setLauncher;
        // The transfer engine's pause, resume and cancel.
        MiniProgressBar::Controls jobControls;
        // Views by ShellTab; an empty one takes the tab's slot.
        std::array<ShellTabView, 7> views;
        QString introImage;
        static Deps system();
    };

    HomeShell(ProviderContainer &container, Deps deps, QWidget *parent = nullptr);
    ~HomeShell() override;

    IntroSequence &sequence() const { return *m_sequence; }
    // The intro while it is there (fading out included).
    IntroScreen *intro() const { return m_intro; }
    Breakpoint layoutKind() const { return m_layout; }
    // The navigation of the current layout: a sidebar or a bottom bar.
    ShellSidebar *sidebar() const { return m_sidebar; }
    ShellBottomBar *bottomBar() const { return m_bottomBar; }
    StatusStrip *statusStrip() const { return m_strip; }
    // The mini progress bar of the current layout (shown only while a job is active).
    MiniProgressBar *miniBar() const;
    // The view at a position of the visible tabs, built now if it was not yet.
    QWidget *tabView(int position) const;
    int currentTab() const;
    Reveal *content() const { return m_reveal; }
    StartupBanner *banner() const { return m_banner; }
    // The start-up's error, once it failed.
    const std::optional<QString> &startupError() const { return m_startupError; }

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void select(int position);
    void afterFirstFrame();
    void readBootstrap();
    void takeOutcome();
    void onReady();
    void onIntroDismissed();
    void onTab();
    void onJob();
    void relayout(bool force = false);
    ShellActions actions();

    ProviderContainer &m_container;
    Deps m_deps;
    IntroSequence *m_sequence;
    Watch<StateProvider<int>> m_tab;
    Watch<StreamProvider<std::shared_ptr<const TransferJob>>> m_job;
    Watch<FutureProvider<StartupDone>> m_bootstrap;
    bool m_bootstrapScheduled = false;
    bool m_settled = false;
    std::optional<QString> m_startupError;

    QStackedWidget *m_stack;
    // The views not built yet, by position (an empty slot once built): the stack holds
    // an empty page in their place.
    struct PendingView {
        ShellTab tab;
        ShellTabView factory;
    };
    mutable std::vector<std::optional<PendingView>> m_pending;
    bool m_framed = false; // the first frame is on screen
    Reveal *m_reveal;
    QWidget *m_page;
    StartupBanner *m_banner = nullptr;
    StatusStrip *m_strip;
    QPointer<IntroScreen> m_intro;
    QWidget *m_chrome = nullptr;
    ShellSidebar *m_sidebar = nullptr;
    ShellBottomBar *m_bottomBar = nullptr;
    MiniProgressBar *m_compactMini = nullptr;
    QWidget *m_compactDivider = nullptr;
    Breakpoint m_layout = Breakpoint::compact;
    bool m_laidOut = false;
};

} // namespace mv
