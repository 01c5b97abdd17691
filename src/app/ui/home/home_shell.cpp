/*
 * Hosts the window's tabs, intro, navigation and job status, and drives the move from launcher to
 * full window. Construction sets up empty pages and the intro; the first paint then queues the
 * building of the current tab and the start-up task, whose outcome goes to the intro sequence and
 * comes back as its ready and dismissed signals. Tab choice lives in shellTabProvider alone:
 * controls write it and onTab() brings the widgets in line. Navigation is rebuilt whenever the
 * width class changes, while the page and status strip move from one layout to the next.
 */
#include "app/ui/home/home_shell.h"

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/services/platform/mac_system.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/state/shell/shell_job.h"
#include "app/ui/home/intro_screen.h"
#include "app/ui/home/shell_bottom_bar.h"
#include "app/ui/home/shell_sidebar.h"
#include "app/ui/home/startup_banner.h"
#include "app/ui/home/status_strip.h"
#include "app/ui/widgets/focus_order.h"
#include "app/ui/widgets/focus_ring.h"
#include "app/ui/widgets/motion_views.h"

#include <QBoxLayout>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>

#include <utility>

namespace mv {

using std::chrono::milliseconds;

// Sets only the hooks that reach the system. The views and introImage stay empty, so the
// constructor falls back to each tab's slot and the default image.
HomeShell::Deps HomeShell::Deps::system()
{
    Deps d;
    d.setLauncher = [](bool on) { launch(MacSystem::instance().setLauncherWindow(on), QStringLiteral("app")); };
    d.jobControls.pause = [] { TransferEngine::instance().pause(); };
    d.jobControls.resume = [] { TransferEngine::instance().resume(); };
    d.jobControls.cancel = [] { launch(TransferEngine::instance().cancel(), QStringLiteral("transfer")); };
    return d;
}

HomeShell::HomeShell(ProviderContainer &container, Deps deps, QWidget *parent)
    : PaintedView(parent), m_container(container), m_deps(std::move(deps)),
      m_sequence(new IntroSequence([] { return UiClock::current().nowMs(); },
                                   [](milliseconds delay, QObject *context, std::function<void()> fn) {
                                       return UiClock::current().singleShot(delay, context, std::move(fn));
                                   },
                                   this)),
      m_stack(new QStackedWidget), m_page(new QWidget), m_strip(new StatusStrip)
{
    setObjectName(QStringLiteral("homeShell"));
    const auto &tabs = visibleShellTabs();
    // The views are built when first shown: none of them is needed for the first
    // frame, which the intro covers.
    for (ShellTab tab : tabs) {
        // Two indexes meet here: m_deps.views goes by the ShellTab value, m_pending and the stack
        // by position among the visible tabs. Adding one entry and one page per turn keeps those
        // two in step, which tabView() relies on.
        const ShellTabView &own = m_deps.views[static_cast<std::size_t>(tab)];
        m_pending.push_back(PendingView{tab, own ? own : shellTabViewSlot(tab)});
        m_stack->addWidget(new QWidget);
    }
    // Every change of tab plays the content's entrance again.
    m_reveal = new Reveal(m_stack, 0, milliseconds(240), 6);
    auto *column = new QVBoxLayout(m_page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_reveal, 1);

    // Parented to the shell and not to m_chrome, so a change of layout during the intro leaves it
    // alive.
    m_intro = new IntroScreen(false, [this] { m_sequence->dismissIntro(); }, this,
                              m_deps.introImage.isEmpty() ? IntroScreen::defaultImagePath() : m_deps.introImage);
    connect(m_intro, &IntroScreen::firstFramePainted, this, &HomeShell::afterFirstFrame);
    connect(m_sequence, &IntroSequence::readyChanged, this, &HomeShell::onReady);
    connect(m_sequence, &IntroSequence::introDismissed, this, &HomeShell::onIntroDismissed);

    m_tab = m_container.watch(shellTabProvider);
    connect(m_tab.get(), &ProviderBase::changed, this, &HomeShell::onTab);
    m_job = m_container.watch(currentJobProvider);
    connect(m_job.get(), &ProviderBase::changed, this, &HomeShell::onJob);

    // Has to follow the watches and the reveal, since it ends in onTab() and onJob(), which use
    // them.
    relayout(true);
    // The window turns into the compact launcher while the intro shows.
    if (m_deps.setLauncher)
        m_deps.setLauncher(true);
}

HomeShell::~HomeShell() = default;

ShellActions HomeShell::actions()
{
    ShellActions a;
    a.select = [this](int position) { select(position); };
    a.jobControls = m_deps.jobControls;
    return a;
}

// Only writes the shared state. The widgets follow through onTab(), so a change made elsewhere
// takes the same path.
void HomeShell::select(int position)
{
    m_container.read(shellTabProvider).set(position);
}

// A stored position outside the visible tabs counts as the first: with five tabs, both -1 and 5
// give 0. The stored value itself is left alone.
int HomeShell::currentTab() const
{
    const int position = m_tab->state();
    const int count = static_cast<int>(visibleShellTabs().size());
    return position >= 0 && position < count ? position : 0;
}

QWidget *HomeShell::tabView(int position) const
{
    if (position < 0 || position >= static_cast<int>(m_pending.size()))
        return m_stack->widget(position);
    // The slot is emptied before the view is built, so a nested call for the same position can't
    // build a second one.
    std::optional<PendingView> pending = std::exchange(m_pending[static_cast<std::size_t>(position)], std::nullopt);
    if (pending) {
        QWidget *standIn = m_stack->widget(position);
        const bool current = m_stack->currentIndex() == position;
        m_stack->insertWidget(position, buildShellTabView(pending->tab, pending->factory));
        if (current)
            m_stack->setCurrentIndex(position);
        m_stack->removeWidget(standIn);
        delete standIn;
    }
    return m_stack->widget(position);
}

MiniProgressBar *HomeShell::miniBar() const
{
    return m_sidebar ? m_sidebar->miniBar() : m_compactMini;
}

void HomeShell::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), argb(colors().background));
    afterFirstFrame();
}

// Reached from the intro's first paint and from each of the shell's own; the flag lets only the
// first call through.
void HomeShell::afterFirstFrame()
{
    if (m_bootstrapScheduled)
        return;
    // The start-up runs behind what is already on screen.
    m_bootstrapScheduled = true;
    Log::d(QStringLiteral("window"), QStringLiteral("first frame"));
    QTimer::singleShot(0, this, [this] {
        // The current tab's view, behind the intro, before the start-up task.
        m_framed = true;
        onTab();
        readBootstrap();
    });
}

void HomeShell::readBootstrap()
{
    m_bootstrap = m_container.watch(*m_deps.bootstrap);
    connect(m_bootstrap.get(), &ProviderBase::changed, this, &HomeShell::takeOutcome);
    // The task may have settled before the connection was made, in which case no change signal
    // would follow.
    takeOutcome();
}

void HomeShell::takeOutcome()
{
    if (m_settled || !m_bootstrap)
        return;
    const AsyncValue<StartupDone> &state = m_bootstrap->state();
    if (state.loading)
        return;
    // A failed start-up ends the intro exactly like a finished one.
    m_settled = true;
    // Stored before the sequence is told, because onReady() reads it to decide on the banner.
    m_startupError = state.error;
    m_sequence->bootstrapped();
}

void HomeShell::onReady()
{
    if (m_intro)
        m_intro->setReady(true);
    if (m_startupError && !m_banner) {
        m_banner = new StartupBanner(*m_startupError);
        static_cast<QBoxLayout *>(m_page->layout())->insertWidget(0, m_banner);
    }
}

void HomeShell::onIntroDismissed()
{
    // The keyboard comes to the page: its first control has the focus, marked as the
    // keyboard's, so what is typed lands where the user sees it.
    if (m_intro && window()->focusWidget() == m_intro) {
        const QList<QWidget *> stops = readingOrder(m_stack->currentWidget());
        if (stops.isEmpty())
            setFocus(Qt::PopupFocusReason);
        else
            FocusRing::handOn(stops.first(), true);
    }
    if (m_intro)
        m_intro->fadeOut();
    if (m_deps.setLauncher)
        m_deps.setLauncher(false);
}

void HomeShell::onTab()
{
    const int position = currentTab();
    if (m_framed)
        tabView(position);
    m_stack->setCurrentIndex(position);
    m_reveal->setToken(position);
    if (m_sidebar)
        m_sidebar->setSelected(position);
    if (m_bottomBar)
        m_bottomBar->setSelected(position);
}

void HomeShell::onJob()
{
    const ShellJob job = ShellJob::of(m_job->state());
    if (m_sidebar)
        m_sidebar->setJob(job);
    if (m_bottomBar)
        m_bottomBar->setJob(job);
    // The bar and the divider take turns above the bottom bar: exactly one is visible.
    if (m_compactMini) {
        m_compactMini->setVisible(job.active());
        m_compactDivider->setVisible(!job.active());
        if (job.active())
            m_compactMini->setJob(job.job);
    }
    m_strip->setJob(job);
}

void HomeShell::resizeEvent(QResizeEvent *)
{
    relayout();
}

// Within one width class only the geometry changes, as from 700 to 900; going on to 1000 crosses
// 960 and rebuilds the navigation.
void HomeShell::relayout(bool force)
{
    const Breakpoint kind = breakpointOf(this);
    if (!force && m_laidOut && kind == m_layout) {
        m_chrome->setGeometry(rect());
        if (m_intro)
            m_intro->setGeometry(rect());
        return;
    }
    m_laidOut = true;
    m_layout = kind;
    // Deleted only after m_page and m_strip have moved to the new chrome; as its children they
    // would otherwise be destroyed with it.
    QWidget *old = m_chrome;
    m_chrome = new QWidget(this);
    m_sidebar = nullptr;
    m_bottomBar = nullptr;
    m_compactMini = nullptr;
    m_compactDivider = nullptr;
    auto divider = [](bool vertical) {
        auto *line = new Backdrop(nullptr, &AppPalette::divider);
        if (vertical)
            line->setFixedWidth(1);
        else
            line->setFixedHeight(1);
        return line;
    };
    auto *column = new QVBoxLayout(m_chrome);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (kind == Breakpoint::compact) {
        column->addWidget(m_page, 1);
        // A position and not the enum value, since select() takes positions.
        const int activity = shellTabPosition(ShellTab::activity);
        m_compactMini = new MiniProgressBar(nullptr, [this, activity] { select(activity); }, m_deps.jobControls);
        column->addWidget(m_compactMini);
        m_compactDivider = divider(false);
        column->addWidget(m_compactDivider);
        m_bottomBar = new ShellBottomBar(actions());
        column->addWidget(m_bottomBar);
    } else {
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        m_sidebar = new ShellSidebar(kind == Breakpoint::expanded, actions());
        row->addWidget(m_sidebar);
        row->addWidget(divider(true));
        row->addWidget(m_page, 1);
        // The row has no parent widget until now, so this call is what moves m_page into the new
        // chrome.
        column->addLayout(row, 1);
        column->addWidget(divider(false));
    }
    column->addWidget(m_strip);
    delete old; // the page and the strip live on in the new layout
    m_chrome->setGeometry(rect());
    // Qt keeps a child added to a visible parent hidden until it is shown, and hides a widget that
    // changes parent.
    m_chrome->show();
    m_page->show();
    if (m_intro) {
        m_intro->setGeometry(rect());
        // The new chrome was created after the intro and would otherwise cover it.
        m_intro->raise();
    }
    // The fresh navigation controls know neither the tab nor the job yet.
    onTab();
    onJob();
}

} // namespace mv
