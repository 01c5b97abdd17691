/*
 * Composes the program's window around a test's provider container and drives it the way a user
 * would. The constructor fills provider gaps, mounts App in the window, shows it and, unless told
 * to keep the intro, clicks it away. Opening a tab, pushing a page or changing brightness then
 * ends in settle(), which advances the fake UI clock so that animations have moved on before the
 * caller looks. Lookups and pictures show the state reached by then.
 */
#include "mv_test/app_window.h"

#include "app/ui/home/shell_bottom_bar.h"
#include "app/ui/home/shell_sidebar.h"
#include "app/ui/widgets/ui_clock.h"
#include "mv_test/async.h"
#include "mv_test/fake_ui_clock.h"
#include "mv_test/memory_settings.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

namespace mv::test {

namespace {

// Stand-ins for what the window needs and the test did not give.
void installQuietProviders(ProviderContainer &container)
{
    // A provider that is overridden or already exists in the container is left alone, so the
    // test's own choice wins.
    if (!container.overridden(&bootstrapProvider) && !container.exists(&bootstrapProvider))
        container.overrideWith(bootstrapProvider, [](ProviderContainer &) {
            return std::make_unique<FutureProvider<StartupDone>>([]() -> QCoro::Task<StartupDone> { co_return StartupDone{}; });
        });
    if (!container.overridden(&currentJobProvider) && !container.exists(&currentJobProvider))
        container.overrideWith(currentJobProvider, [](ProviderContainer &) {
            using Jobs = StreamProvider<std::shared_ptr<const TransferJob>>;
            return std::make_unique<Jobs>([](Jobs &) { return std::make_unique<QObject>(); });
        });
    if (!container.overridden(&settingsProvider) && !container.exists(&settingsProvider)) {
        container.overrideWith(settingsProvider,
                               [](ProviderContainer &) { return std::make_unique<SettingsController>(memorySettings()); });
        // Loaded to the end here, so the window starts on settings that are already there.
        runSync(container.read(settingsProvider).load());
    }
}

} // namespace

QString screenshotDir(const QString &area)
{
    const QString dir = qEnvironmentVariable("MV_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/screenshots/") + area;
    QDir().mkpath(dir);
    return dir;
}

AppWindow::AppWindow(ProviderContainer &container) : AppWindow(container, Options()) {}

AppWindow::AppWindow(ProviderContainer &container, Options options) : m_container(container)
{
    installQuietProviders(container);
    m_appearance.set(options.brightness);

    // As the host's main() does: the window starts up, App mounts in its content area.
    m_window = std::make_unique<host::MainWindow>();
    m_window->startUp(m_engine, host::HostRegistrations{});
    m_window->setFrameSaveDelay(std::chrono::hours(1));
    // The window's own size, before App may turn it into the launcher.
    m_window->resize(options.size);

    MurnavelleApp::Deps deps;
    deps.appearance = &m_appearance;
    deps.textScale = &m_textScale;
    deps.foreground.refreshNetwork = []() -> QCoro::Task<> { co_return; };
    deps.foreground.autoTransfer = [] { return static_cast<AutoTransferApi *>(nullptr); };
    // The callback holds its own copy of setLauncher, since it outlives options, which ends with
    // the constructor. The call is recorded before it is passed on.
    deps.shell.setLauncher = [this, given = options.setLauncher](bool on) {
        m_launcher << on;
        if (given)
            given(*m_window, on);
    };
    deps.shell.jobControls = options.jobControls;
    deps.shell.views = options.tabs;
    // Runs after the defaults are filled in, so it can replace them; one that replaces setLauncher
    // also ends the recording in m_launcher.
    if (options.adjust)
        options.adjust(deps);
    QWidget *content = m_window->contentArea();
    auto *layout = qobject_cast<QVBoxLayout *>(content->layout());
    // The content area's widget tree owns App; m_app only points into it.
    m_app = new MurnavelleApp(container, std::move(deps), content);
    layout->addWidget(m_app);
    if (options.made)
        options.made(*m_app);

    m_window->showMounted();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    // The first frame starts the start-up, which is done at once.
    settle(100);
    if (options.keepIntro)
        return;
    // A tap on the intro, as a user skips it; it fades out and goes.
    if (IntroScreen *intro = shell().intro())
        click(intro);
    settle(600);
    EXPECT_EQ(shell().intro(), nullptr) << "the intro is still up";
}

AppWindow::~AppWindow()
{
    // The window goes before the members are destroyed: App was given pointers to m_appearance and
    // m_textScale, which are declared after m_window and would otherwise die first.
    m_window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void AppWindow::setBrightness(Brightness brightness)
{
    m_appearance.set(brightness);
    settle(50);
}

Brightness AppWindow::brightness() const
{
    return m_app->brightness();
}

QWidget *AppWindow::openTab(ShellTab tab)
{
    const auto &tabs = visibleShellTabs();
    const auto found = std::find(tabs.begin(), tabs.end(), tab);
    EXPECT_NE(found, tabs.end()) << "not a tab the shell shows";
    if (found == tabs.end())
        return nullptr;
    // The index into the visible tabs, not the enum value, selects both the navigation item and
    // the view. value() gives null past the end of the list, so a missing item is reported instead
    // of crashing.
    const int position = static_cast<int>(found - tabs.begin());
    QWidget *item = nullptr;
    if (ShellSidebar *sidebar = shell().sidebar())
        item = sidebar->items().value(position);
    else if (ShellBottomBar *bar = shell().bottomBar())
        item = bar->items().value(position);
    EXPECT_NE(item, nullptr) << "no navigation item for the tab";
    if (item)
        click(item);
    // The content's entrance plays.
    settle(400);
    return shell().tabView(position);
}

void AppWindow::push(QWidget *page, const QString &title)
{
    // Dropping a QCoro task does not cancel it, so the push goes on and the test need not wait for
    // its result.
    QCoro::Task<std::optional<QVariant>> pushed = navigator().push(page, title);
    Q_UNUSED(pushed);
    settle(300);
}

Dialog *AppWindow::dialog() const
{
    for (Dialog *d : m_window->findChildren<Dialog *>())
        if (!d->finished())
            return d;
    return nullptr;
}

BottomSheet *AppWindow::sheet() const
{
    for (BottomSheet *s : m_window->findChildren<BottomSheet *>())
        if (!s->finished())
            return s;
    return nullptr;
}

void AppWindow::settle(int ms) const
{
    QApplication::processEvents();
    // With another clock no time is waited, whatever ms says; just events run.
    if (auto *fake = dynamic_cast<FakeUiClock *>(&UiClock::current())) {
        // In frames, as the screen would see them.
        for (int t = 0; t < ms; t += 16) {
            // The last step is cut to fit: 50 ms goes as 16, 16, 16 and 2.
            fake->advance(std::chrono::milliseconds(std::min(16, ms - t)));
            QApplication::processEvents();
        }
    }
    // processEvents() leaves deferred deletions waiting, so they are sent by hand; the pass after
    // it runs what they posted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

QImage AppWindow::grab() const
{
    return m_window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage AppWindow::shoot(const QString &area, const QString &name) const
{
    const QImage picture = grab();
    EXPECT_TRUE(picture.save(screenshotDir(area) + QLatin1Char('/') + name + QStringLiteral(".png")));
    return picture;
}

void AppWindow::click(QWidget *w)
{
    if (!w) {
        ADD_FAILURE() << "nothing to click";
        return;
    }
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

} // namespace mv::test
