/*
 * Tests the home shell as a whole, mostly by running the app's root widget on a container with
 * faked providers. Input goes in as it would in use: jobs, settings and tab changes through the
 * container, clicks on the widgets, and system signals. After a flush of the event queue the tests
 * read the resulting widgets, palettes, fonts or pixels. The start-up is read after the first
 * frame, so a test has to show the app and wait for the start-up task to run before it settles it.
 * Animations follow the fixture's fake clock, while waits for the window system use real time.
 */
#include "shell_rig.h"
#include "ui_fixture.h"

#include "app/services/service_interfaces.h"
#include "app/ui/home/home_shell.h"
#include "app/ui/home/intro_screen.h"
#include "app/ui/home/mini_progress_bar.h"
#include "app/ui/home/shell_bottom_bar.h"
#include "app/ui/home/shell_sidebar.h"
#include "app/ui/home/startup_banner.h"
#include "app/ui/home/status_strip.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/logo.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/stock.h"

#include "mv_test/app_window.h"
#include "mv_test/async.h"
#include "mv_test/host_rig.h"

#include <QCryptographicHash>
#include <QFontInfo>
#include <QLineEdit>
#include <QDir>
#include <QSet>
#include <QTest>

using namespace mv;
using namespace mv::test;
using std::chrono::milliseconds;

namespace {

// App's root on a container of its own: the start-up settled by hand, jobs pushed by
// the test, the launcher and the engine's controls recorded.
struct Root {
    // The order of these fields matters. The app is declared last and so destroyed first, while
    // the container, the appearance, the text scale and the recording lists it was given still
    // exist.
    ProviderContainer container;
    StartupGate gate;
    SystemAppearance appearance{nullptr, false};
    SystemTextScale textScale{nullptr, false};
    // The values passed to setLauncher, in order. Tests that replace that callback leave this list
    // empty.
    QList<bool> launcher;
    QStringList controls;
    int refreshes = 0;
    std::unique_ptr<MurnavelleApp> app;

    // The optional adjust function gets the dependencies after the defaults are filled in, so a
    // test replaces just the ones it cares about.
    explicit Root(std::function<void(MurnavelleApp::Deps &)> adjust = {})
    {
        // The overrides go in before the app is built, so what it reads from the container is the
        // fake from the start.
        installFakes(container);
        gate.install(container);
        MurnavelleApp::Deps d;
        d.appearance = &appearance;
        d.textScale = &textScale;
        d.foreground.refreshNetwork = [this]() -> QCoro::Task<> {
            ++refreshes;
            co_return;
        };
        // A null engine stands for no automatic transfers. The cast gives the lambda the pointer
        // type that the dependency expects.
        d.foreground.autoTransfer = [] { return static_cast<AutoTransferApi *>(nullptr); };
        d.shell.setLauncher = [this](bool on) { launcher << on; };
        // The three controls are given by position: pause, resume, cancel. Recording them as words
        // lets a test check both the choice and the order.
        d.shell.jobControls = {[this] { controls << "pause"; }, [this] { controls << "resume"; },
                               [this] { controls << "cancel"; }};
        if (adjust)
            adjust(d);
        app = std::make_unique<MurnavelleApp>(container, std::move(d));
    }
    HomeShell &shell() const { return *app->shell(); }
    void push(std::shared_ptr<const TransferJob> job) { container.read(currentJobProvider).push(std::move(job)); }
    void theme(AppThemeMode mode, AppLook look = AppLook::darkroom)
    {
        // runSync() waits for the patch, so the new theme is in the settings when this returns.
        // copyWith() names two fields and leaves the others as they were.
        runSync(container.read(settingsProvider).patch([=](const AppSettings &s) {
            return s.copyWith({.themeMode = mode, .look = look});
        }));
    }
};

class Shell : public UiTest {
protected:
    // Shown at a size, the start-up done and the intro gone.
    void settle(Root &root, int width, int height = 760)
    {
        root.app->resize(width, height);
        root.app->show();
        // The ASSERT_ macros leave the function by a plain return, which is why settle() returns
        // void.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.app.get(), 60000));
        // The start-up begins after the first frame, at a moment the fake clock does not govern.
        // Opening the gate is left until the task has been entered.
        ASSERT_TRUE(QTest::qWaitFor([&] { return root.gate.runs == 1; }, 60000));
        root.gate.finish();
        QApplication::processEvents();
        // With an early start-up the intro begins to fade at 3550 ms, as the timing test below
        // shows. 4200 ms leaves 650 ms for the fade to finish, and flush() then deletes the intro.
        advance(4200);
        flush();
    }
    static void flush()
    {
        // Three steps: handle what is queued, deliver the deferred deletes that processEvents()
        // leaves alone outside a running event loop, then handle what those deletions queued in
        // turn.
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
};

} // namespace

// Pictures of the shell in the program's window at three widths in both brightnesses,
// for people to look at; each one differs from the others and is not blank.
TEST_F(Shell, Screenshots)
{
    QSet<QByteArray> hashes;
    for (int width : {600, 800, 1280}) {
        for (AppThemeMode mode : {AppThemeMode::light, AppThemeMode::dark}) {
            const QString name = QString::number(width) + (mode == AppThemeMode::dark ? "-dark" : "-light");
            SCOPED_TRACE(name.toStdString());
            ProviderContainer container;
            installFakes(container);
            // The stored settings are loaded before the patch, so the theme mode is set on top of
            // them and not replaced by a later load.
            runSync(container.read(settingsProvider).load());
            runSync(container.read(settingsProvider).patch([=](const AppSettings &s) {
                return s.copyWith({.themeMode = mode});
            }));
            AppWindow::Options o;
            o.size = {width, 760};
            AppWindow app(container, o);
            // A running job and the Activity tab fill the strip, the mini bar and the counter or
            // badge, so the pictures show them in use.
            container.read(currentJobProvider).push(jobOf(JobState::running, 3, 12, 48'000'000));
            goToTab(container, ShellTab::activity);
            app.settle(600);
            ASSERT_EQ(app.shell().intro(), nullptr);
            const QImage img = app.shoot(QStringLiteral("shell"), name);
            QSet<QRgb> colours;
            for (int y = 0; y < img.height(); y += 4)
                for (int x = 0; x < img.width(); x += 4)
                    colours.insert(img.pixel(x, y));
            EXPECT_GT(colours.size(), 40);
            // The hash covers the raw pixel memory. Pictures of different widths differ in size
            // anyway, so what the set really tests is that light and dark differ at the same
            // width.
            hashes.insert(QCryptographicHash::hash(
                QByteArray(reinterpret_cast<const char *>(img.constBits()), img.sizeInBytes()),
                QCryptographicHash::Sha256));
        }
    }
    EXPECT_EQ(hashes.size(), 6);
}

namespace {

// The host's launcher mode as the dispatcher reaches it, with the fake UI time.
class RecordingLauncher : public host::LauncherWindow {
public:
    // Stamps each call with the fake time, so it can be compared with the times the test loop
    // counts from its own start.
    void setLauncher(bool on) override { calls.append({on, UiClock::current().nowMs()}); }
    QList<std::pair<bool, std::int64_t>> calls;
};

} // namespace

// The intro through the real dispatcher: when the pill reads "Ready", when the intro
// starts to fade, what the launcher window was told, and the banner.
TEST_F(Shell, IntroTimingAndTheLauncherWindow)
{
    struct Case {
        const char *name;
        // Times are in milliseconds from the start of the loop. They must be multiples of 50,
        // since the loop acts on an exact match with its own time.
        int settleAt;
        std::optional<QString> error;
        std::optional<int> tapAt;
        std::int64_t readyAt, fadeAt;
    };
    // The pill reads "Ready" at 3000 ms at the earliest, or when a later start-up is done, and the
    // fade follows 550 ms after. Done at 400 gives 3000 and 3550; done at 5000 gives 5000 and
    // 5550. A failure keeps the same times. A tap starts the fade at once, at 1000, without moving
    // the ready time.
    const Case cases[] = {
        {"done at 0.4 s", 400, std::nullopt, std::nullopt, 3000, 3550},
        {"done at 5 s", 5000, std::nullopt, std::nullopt, 5000, 5550},
        {"failed at 0.4 s", 400, QString("the settings are unreadable"), std::nullopt, 3000, 3550},
        {"tap at 1 s, done at 2 s", 2000, std::nullopt, 1000, 3000, 1000},
        {"done at 20 s", 20'000, std::nullopt, std::nullopt, 20'000, 20'550},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto launcher = std::make_shared<RecordingLauncher>();
        HostRig rig([](const MethodCall &, const MethodResult &) { return false; }, Clock::system(), launcher);
        Root root([&](MurnavelleApp::Deps &d) {
            // Replaces the recording default with the real dispatcher, which passes the call on to
            // the RecordingLauncher. launch() starts the task without waiting for it.
            d.shell.setLauncher = [system = rig.system.get()](bool on) { launch(system->setLauncherWindow(on)); };
        });
        root.app->resize(960, 540);
        root.app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.app.get(), 60000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return root.gate.runs == 1; }, 60000));
        // The intro deletes itself during the loop, so the pointer has to notice and turn null.
        QPointer<IntroScreen> intro = root.shell().intro();
        ASSERT_TRUE(intro);
        std::optional<std::int64_t> readyAt, fadeAt;
        const std::int64_t start = clock.nowMs();
        // Steps of 50 ms near what happens, longer ones in between.
        const auto near = [&](std::int64_t t) {
            // An event counts as near from 700 ms before it to 200 ms after. As the long step is
            // 500 ms, it cannot jump past one: for 20,000 the short steps begin by 19,500. A
            // missing tap becomes -1, which merely adds short steps at the beginning.
            for (std::int64_t at : {std::int64_t(c.settleAt), c.readyAt, c.fadeAt, std::int64_t(c.tapAt.value_or(-1))})
                if (at >= t - 200 && at <= t + 700)
                    return true;
            return false;
        };
        // Runs 1000 ms past the later of the two expected times, so that the fade can end and the
        // intro be deleted.
        for (std::int64_t t = 0, step = 50; t <= std::max<std::int64_t>(c.fadeAt, c.readyAt) + 1000; t += step) {
            step = near(t) ? 50 : 500;
            // Within a round the order is act, process events, observe, then advance. A change
            // caused at time t is therefore recorded as t and not as the next step.
            if (t == c.settleAt)
                root.gate.finish(c.error);
            if (c.tapAt && t == *c.tapAt)
                QTest::mouseClick(intro, Qt::LeftButton, {}, QPoint(300, 200));
            QApplication::processEvents();
            if (!readyAt && root.shell().sequence().ready())
                readyAt = t;
            // A deleted intro counts as fading too, in case the fade was not seen while it ran.
            if (!fadeAt && (!intro || intro->fadingOut()))
                fadeAt = t;
            if (intro && !readyAt) {
                EXPECT_EQ(intro->pillLabel(), "Starting");
            }
            // A long start-up outlasts the 14 s zoom, and the picture then has to hold still while
            // the intro waits.
            if (intro && t >= 14'000) {
                EXPECT_DOUBLE_EQ(intro->zoom(), 1.10);
            }
            advance(int(step));
        }
        flush();
        // An optional left empty equals no number, so an event that did not happen fails here as
        // well.
        EXPECT_EQ(readyAt, c.readyAt);
        EXPECT_EQ(fadeAt, c.fadeAt);
        EXPECT_TRUE(intro.isNull()) << "the fade ends by deleting the intro";
        // Two calls and no more: on at the start, off at the moment the fade begins rather than
        // when it ends.
        ASSERT_EQ(launcher->calls.size(), 2);
        EXPECT_TRUE(launcher->calls[0].first);
        EXPECT_EQ(launcher->calls[0].second - start, 0);
        EXPECT_FALSE(launcher->calls[1].first);
        EXPECT_EQ(launcher->calls[1].second - start, c.fadeAt);
        StartupBanner *banner = root.shell().banner();
        EXPECT_EQ(banner != nullptr, c.error.has_value());
        if (banner) {
            EXPECT_EQ(banner->text(), "Start-up did not finish: " + *c.error);
            EXPECT_TRUE(banner->isVisible());
            // Over every tab, until closed.
            goToTab(root.container, ShellTab::settings);
            QApplication::processEvents();
            EXPECT_TRUE(banner->isVisible());
            // The banner is hidden by its button, not deleted, so the pointer can still be asked.
            QTest::mouseClick(banner->closeButton(), Qt::LeftButton);
            EXPECT_FALSE(banner->isVisible());
        }
    }
}

TEST_F(Shell, ReadsTheStartUpOnceAfterItsFirstFrame)
{
    Root root;
    QApplication::processEvents();
    // Events have been processed but the app has not been shown, so the provider must not even
    // have been created.
    EXPECT_FALSE(root.container.exists(&bootstrapProvider)) << "nothing starts before the first frame";
    root.app->resize(800, 600);
    root.app->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return root.gate.runs == 1; }, 60000));
    root.gate.finish(QString("no disk"));
    // More frames follow the first one here. If the start-up were read on each paint, the run
    // count would grow.
    for (int i = 0; i < 3; ++i) {
        root.app->repaint();
        advance(100);
        QApplication::processEvents();
    }
    EXPECT_EQ(root.gate.runs, 1);
    EXPECT_EQ(root.shell().startupError(), QString("no disk"));
}

TEST_F(Shell, LayoutFollowsTheWidthAndKeepsEveryTab)
{
    // The factory below hands this one field to the shell as the Routes page. The QPointer tells
    // whether the page outlived the layout changes, and its text whether it kept its state.
    auto *field = new QLineEdit;
    QPointer<QLineEdit> alive = field;
    Root root([&](MurnavelleApp::Deps &d) {
        d.shell.views[static_cast<std::size_t>(ShellTab::routes)] = [field] { return field; };
    });
    settle(root, 600);
    QList<QWidget *> views;
    // The page pointers are noted once and compared after each resize: a new layout has to move
    // the same widgets, not build new ones.
    for (int i = 0; i < 6; ++i)
        views << root.shell().tabView(i);
    field->setText("kept");
    goToTab(root.container, ShellTab::routes);
    struct Case {
        int width;
        Breakpoint kind;
        int sidebar; // 0: the bottom bar
    };
    // The widths sit on both sides of each limit: 639 is compact and 640 medium, 959 is medium and
    // 960 expanded. The last case returns to 600, so the way back to the bottom bar is covered
    // too.
    for (const Case &c : {Case{600, Breakpoint::compact, 0}, Case{639, Breakpoint::compact, 0},
                          Case{640, Breakpoint::medium, 68}, Case{959, Breakpoint::medium, 68},
                          Case{960, Breakpoint::expanded, 164}, Case{600, Breakpoint::compact, 0}}) {
        SCOPED_TRACE(c.width);
        root.app->resize(c.width, 700);
        // The flush removes the bar of the old layout before the new one is examined.
        flush();
        HomeShell &shell = root.shell();
        EXPECT_EQ(shell.layoutKind(), c.kind);
        EXPECT_EQ(shell.bottomBar() != nullptr, c.sidebar == 0);
        if (c.sidebar) {
            ASSERT_NE(shell.sidebar(), nullptr);
            EXPECT_EQ(shell.sidebar()->width(), c.sidebar);
            EXPECT_EQ(shell.sidebar()->items().size(), 6);
        }
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(shell.tabView(i), views[i]);
        // Routes stands at position 2 of the six tabs and must stay selected through the change of
        // layout.
        EXPECT_EQ(shell.currentTab(), 2);
        EXPECT_TRUE(alive && field->isVisible());
        EXPECT_EQ(field->text(), "kept");
        EXPECT_EQ(shell.statusStrip()->parentWidget()->parentWidget(), &shell);
    }
}

TEST_F(Shell, JobShowsInTheStripTheMiniBarTheCounterAndTheBadge)
{
    struct Case {
        const char *name;
        // Puts the job into the state under test, by pushing one or, for the error case, by
        // failing the stream.
        std::function<void(Root &)> publish;
        QString strip;
        bool active;
        QString state; // on the mini bar when it has room
        QString toggle;
        QString mark; // the Activity counter (expanded) and badge (bottom bar)
    };
    // The places disagree on purpose. A paused job leaves the strip at "Idle" and has no counter
    // or badge, yet its mini bar stays, with "Resume" on the button. Finished, failed, cancelled
    // and missing jobs, and a failed stream, hide the mini bar.
    const Case cases[] = {
        {"running", [](Root &r) { r.push(jobOf(JobState::running, 3, 12, 2048)); }, "Transferring · 3/12", true,
         "Sending", "Pause", "3"},
        {"paused", [](Root &r) { r.push(jobOf(JobState::paused, 3, 12)); }, "Idle", true, "Paused", "Resume", ""},
        {"completed", [](Root &r) { r.push(jobOf(JobState::completed, 12, 12)); }, "Idle", false, "", "", ""},
        {"failed", [](Root &r) { r.push(jobOf(JobState::failed, 4, 12)); }, "Idle", false, "", "", ""},
        {"cancelled", [](Root &r) { r.push(jobOf(JobState::cancelled, 4, 12)); }, "Idle", false, "", "", ""},
        {"none", [](Root &r) { r.push(nullptr); }, "Idle", false, "", "", ""},
        {"error", [](Root &r) { r.container.read(currentJobProvider).fail("engine gone"); }, "Idle", false, "", "",
         ""},
    };
    // One width for each layout: expanded, medium and compact.
    for (int width : {1280, 800, 600}) {
        Root root;
        settle(root, width);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(width) + " " + c.name);
            // Starting from 1 of 2 items makes each case a change, so nothing passes just because
            // the last case left the same state.
            root.push(jobOf(JobState::running, 1, 2)); // from an active job each time
            c.publish(root);
            flush();
            HomeShell &shell = root.shell();
            EXPECT_EQ(shell.statusStrip()->text(), c.strip);
            MiniProgressBar *mini = shell.miniBar();
            // The mini bar exists even without an active job; it is hidden, not removed.
            ASSERT_NE(mini, nullptr);
            EXPECT_EQ(mini->isVisible(), c.active);
            if (c.active) {
                // Narrow in either sidebar; above the bottom bar there is room.
                EXPECT_EQ(mini->narrow(), width != 600);
                EXPECT_EQ(mini->stateLabel(), width == 600 ? c.state : QString());
                EXPECT_EQ(mini->cancelButton()->isVisible(), width == 600);
                EXPECT_EQ(mini->toggleButton()->tooltip(), c.toggle);
            }
            if (width == 1280) {
                // Item 3 is Activity. Here the counter shows done and total, "3/12", while the
                // badge on the bottom bar has room for just the "3".
                EXPECT_EQ(shell.sidebar()->items()[3]->counter(), c.mark.isEmpty() ? "" : "3/12");
            }
            if (width == 800) {
                EXPECT_EQ(shell.sidebar()->items()[3]->counter(), "") << "no counter when collapsed";
            }
            if (width == 600) {
                Badge *badge = shell.bottomBar()->items()[3]->badge();
                EXPECT_EQ(badge->isVisible(), !c.mark.isEmpty());
                if (!c.mark.isEmpty()) {
                    EXPECT_EQ(badge->text(), c.mark);
                }
            }
        }
    }
}

// In the expanded sidebar the tab's label keeps its whole width: the Activity counter
// and the mini bar's figures give way (shortened, never cut mid-way).
TEST_F(Shell, LabelsWinOverTheCounterAndTheFigures)
{
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(b == Brightness::dark ? "dark" : "light");
        ProviderContainer container;
        installFakes(container);
        AppWindow::Options o;
        o.size = {1280, 760};
        o.brightness = b;
        AppWindow app(container, o);
        // Large numbers and a long name make the counter and the figures compete with the label
        // for the 164 px of the expanded sidebar.
        container.read(currentJobProvider).push(
            jobOf(JobState::running, 93, 415, 1'288'490'189, QStringLiteral("Studio NAS on the shelf")));
        app.settle(600);
        HomeShell &shell = app.shell();
        SidebarItem *activity = shell.sidebar()->items()[3];
        ASSERT_EQ(activity->counter(), QStringLiteral("93/415"));
        // counter() is the full text and shownCounter() what was drawn. The drawn one must be a
        // beginning of the full one; being whole is allowed, being empty is not.
        const QString shown = activity->shownCounter();
        EXPECT_FALSE(shown.isEmpty());
        EXPECT_TRUE(QStringLiteral("93/415").startsWith(shown)) << shown.toStdString();
        // The label and what is shown of the counter fit side by side.
        const double label = measureText(QStringLiteral("Activity"), AppText::rowTitle.withSize(14)).width();
        const double counter = measureText(shown, AppText::mono.withSize(11)).width();
        // The constants are the item's fixed parts and add up to 59 px. Label, counter and these
        // have to fit the item's width, with half a pixel for rounding.
        EXPECT_LE(12 + 21 + 10 + label + 6 + counter + 10, activity->width() + 0.5);
        MiniProgressBar *mini = shell.miniBar();
        ASSERT_TRUE(mini->isVisible());
        const QString figures = mini->shownFigures();
        // The figures have two forms: the full text, or the item count alone when that does not
        // fit. Anything else would be a cut text.
        EXPECT_TRUE(figures == mini->figures() || figures == QStringLiteral("93/415")) << figures.toStdString();
        app.shoot(QStringLiteral("shell"), b == Brightness::dark ? QStringLiteral("counters-dark")
                                                                 : QStringLiteral("counters-light"));
    }
}

TEST_F(Shell, MiniBarControlsTheJobAndOpensActivity)
{
    Root root;
    settle(root, 600);
    root.push(jobOf(JobState::running, 3, 12));
    flush();
    MiniProgressBar *mini = root.shell().miniBar();
    QTest::mouseClick(mini->toggleButton(), Qt::LeftButton);
    // The click merely records "pause"; nothing here changes the job. The test pushes the paused
    // job itself, so that the next click on the same button means resume.
    root.push(jobOf(JobState::paused, 3, 12));
    flush();
    QTest::mouseClick(mini->toggleButton(), Qt::LeftButton);
    QTest::mouseClick(mini->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(root.controls, (QStringList{"pause", "resume", "cancel"}));
    // Three button clicks must not have reached the bar beneath, whose own click opens Activity.
    EXPECT_EQ(root.shell().currentTab(), 0);
    QTest::mouseClick(mini, Qt::LeftButton, {}, QPoint(60, 30));
    EXPECT_EQ(root.shell().currentTab(), shellTabPosition(ShellTab::activity));
    // The line moves to each new value over 260 ms.
    root.push(jobOf(JobState::running, 6, 12));
    flush();
    // The job went from 3 to 6 of 12, so the line has to run from 0.25 to 0.5 and is still short
    // of its goal right after the push.
    EXPECT_LT(mini->shownProgress(), 0.5);
    advance(260);
    EXPECT_DOUBLE_EQ(mini->shownProgress(), 0.5);
}

TEST_F(Shell, SelectedTabIsSolidTheOthersOutlined)
{
    for (int width : {1280, 600}) {
        SCOPED_TRACE(width);
        Root root;
        settle(root, width);
        // Looks at all six tabs, not just the chosen one, so a tab that keeps its solid icon after
        // losing the selection is found.
        auto check = [&](int selected) {
            const auto &tabs = visibleShellTabs();
            for (int i = 0; i < 6; ++i) {
                const AppIconPair icons = shellTabIcons(tabs[i]);
                const AppIcon want = i == selected ? icons.solid : icons.outlined;
                if (width == 600)
                    EXPECT_EQ(root.shell().bottomBar()->items()[i]->shownIcon(), want) << i;
                else
                    EXPECT_EQ(root.shell().sidebar()->items()[i]->shownIcon(), want) << i;
            }
        };
        check(0);
        QWidget *item = width == 600 ? static_cast<QWidget *>(root.shell().bottomBar()->items()[4])
                                     : root.shell().sidebar()->items()[4];
        QTest::mouseClick(item, Qt::LeftButton);
        EXPECT_EQ(root.container.read(shellTabProvider).state(), 4);
        check(4);
        // The library has no place among the visible tabs. Asking for it must leave the selection
        // where it was, at 4.
        goToTab(root.container, ShellTab::library);
        EXPECT_EQ(root.shell().currentTab(), 4) << "the library is never shown";
        check(4);
    }
}

TEST_F(Shell, TabChangeEntersAndThenDrawsWithoutEffect)
{
    Root root;
    settle(root, 1000);
    EXPECT_FALSE(root.shell().content()->effectEnabled());
    goToTab(root.container, ShellTab::devices);
    // Checked before any events are processed: the effect has to be on as soon as the tab changes,
    // or the new page would show one frame without its entrance.
    EXPECT_TRUE(root.shell().content()->effectEnabled());
    // The entrance lasts 240 ms and the effect is dropped on the frame after it; 16 ms more brings
    // that frame.
    advance(240 + 16); // the first frame after the entrance's end
    EXPECT_FALSE(root.shell().content()->effectEnabled());
}

TEST_F(Shell, AtRestNothingAsksForFrames)
{
    // A bare widget as the Settings page keeps any animation of a real page out of the
    // measurement.
    Root root([](MurnavelleApp::Deps &d) {
        d.shell.views[static_cast<std::size_t>(ShellTab::settings)] = [] { return new QWidget; };
    });
    // At 600 the shell has the bottom bar. A wider one would have the sidebar, whose turning logo
    // keeps asking for frames.
    settle(root, 600);
    goToTab(root.container, ShellTab::settings);
    // 300 ms outlasts the tab's entrance of 240 ms, so the count below starts from rest.
    advance(300);
    flush();
    ASSERT_EQ(root.shell().intro(), nullptr);
    const std::uint64_t before = clock.framesSent();
    advance(2000);
    // Checked from two sides: nobody is waiting for a frame now, and none was sent during the two
    // seconds.
    EXPECT_EQ(clock.frameRequests(), 0);
    EXPECT_EQ(clock.framesSent(), before);
}

// The turning logo fills its box with the sidebar's own colour: its frames repaint the
// logo alone, never the sidebar beneath, and the pixels are those of a see-through logo
// over the sidebar's fill.
TEST_F(Shell, SidebarLogoFramesRepaintOnlyTheLogo)
{
    for (const bool expanded : {true, false}) {
        ShellSidebar bar(expanded, ShellActions{});
        bar.resize(bar.width(), 600);
        bar.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar, 60000));
        QApplication::processEvents();
        advance(100);
        QApplication::processEvents();
        // Installed on the application, the filter sees the paint events of all widgets and sorts
        // them into the logo's and the rest. Returning false lets each event go on to its widget.
        struct Paints : QObject {
            QWidget *logo = nullptr;
            int logoPaints = 0, others = 0;
            bool eventFilter(QObject *o, QEvent *e) override
            {
                if (e->type() == QEvent::Paint)
                    ++(o == logo ? logoPaints : others);
                return false;
            }
        } paints;
        paints.logo = bar.logo();
        qApp->installEventFilter(&paints);
        // 120 steps of 16 ms make 1920 ms. Events are processed after each step so that every
        // frame's repaint is delivered and not merged with the next.
        for (int i = 0; i < 120; ++i) {
            advance(16);
            QApplication::processEvents();
        }
        // Removed before the pictures are taken, because grabbing paints the sidebar as well and
        // would be counted.
        qApp->removeEventFilter(&paints);
        EXPECT_GT(paints.logoPaints, 20) << expanded; // the logo keeps turning
        EXPECT_EQ(paints.others, 0) << expanded;

        const QImage opaque = grab(bar);
        // Time does not move between the two pictures, so the logo has the same angle in both and
        // its ground is the sole difference.
        bar.logo()->setOpaqueGround(nullptr);
        const QImage seeThrough = grab(bar);
        EXPECT_TRUE(opaque == seeThrough) << "the logo's ground differs from the sidebar's fill, expanded " << expanded;
        EXPECT_GT(sampledColours(opaque.copy(bar.logo()->geometry()), 2), 2) << expanded; // the mark is drawn
    }
}

TEST_F(Shell, TextFollowsTheSystemScaleWithinLimits)
{
    struct Case {
        std::optional<double> system;
        double drawn;
    };
    Root root;
    settle(root, 800);
    // The system's factor is held between 0.9 and 1.3, so 2.0 draws at 1.3 and 0.5 at 0.9. With no
    // factor set text is drawn at 1.0, and 1.1 passes unchanged.
    for (const Case &c : {Case{2.0, 1.3}, Case{0.5, 0.9}, Case{std::nullopt, 1.0}, Case{1.1, 1.1}}) {
        SCOPED_TRACE(c.system.value_or(-1));
        root.textScale.setFactor(c.system);
        EXPECT_DOUBLE_EQ(textScale(), c.drawn);
        // The font size is a whole number of pixels: 14 × 1.3 = 18.2 gives 18, and 14 × 0.9 = 12.6
        // gives 13.
        EXPECT_EQ(QFontInfo(appFont(AppText::body)).pixelSize(), std::lround(14 * c.drawn));
        const TextFont tf = textFont(AppText::label);
        // A size with a fraction is reached by a font of whole pixels and a scale. Dividing by the
        // scale gives the drawn size, here 11.5 × 1.3 = 14.95 for the largest.
        EXPECT_NEAR(QFontInfo(tf.font).pixelSize() / tf.scale, 11.5 * c.drawn, 0.25);
        EXPECT_NEAR(measureText("Murnavelle", AppText::title).height(), 16 * 1.25 * c.drawn, 0.01);
    }
    // textScale() takes no argument and reads a value beyond this test's Root, so the factor is
    // put back for the tests that follow.
    root.textScale.setFactor(std::nullopt);
}

// The name beside the sidebar's logo shows whole at the largest text scale, in both
// brightnesses: its last letters, the tall "lle", reach the top of its ink, where an
// ellipsis would only sit on the baseline.
TEST_F(Shell, TheSidebarShowsTheWholeNameAtTheLargestTextScale)
{
    // 1100 px gives the expanded sidebar, the layout whose column has the name beside the logo.
    Root root;
    settle(root, 1100);
    for (AppThemeMode mode : {AppThemeMode::light, AppThemeMode::dark}) {
        // An unset factor draws at 1.0; 2.0 is cut to 1.3, the largest scale there is.
        for (std::optional<double> system : {std::optional<double>(), std::optional<double>(2.0)}) {
            const QString name = QStringLiteral("brand-") + (system ? "largest" : "plain") +
                                 (mode == AppThemeMode::dark ? "-dark" : "-light");
            SCOPED_TRACE(name.toStdString());
            root.theme(mode);
            root.textScale.setFactor(system);
            flush();
            advance(400);
            flush();
            ShellSidebar *sidebar = root.shell().sidebar();
            ASSERT_TRUE(sidebar);
            const auto *logo = sidebar->findChild<AppLogo *>();
            ASSERT_TRUE(logo);
            const QImage img = sidebar->grab().toImage().convertToFormat(QImage::Format_ARGB32);
            ASSERT_TRUE(img.save(screenshotDir(QStringLiteral("shell")) + QLatin1Char('/') + name + ".png"));
            const QRect lg = logo->geometry();
            const QColor ground(argb(AppColors::of(sidebar).sidebar));
            // The name's ink: right of the logo, on the logo's band.
            const QRect band(lg.right() + 3, std::max(0, lg.top() - 10), img.width() - lg.right() - 6, lg.height() + 20);
            // The box starts inside out, so that the first inked pixel sets all four sides. If no
            // ink is found, right stays at -1 and the assertion below stops the test.
            int left = img.width(), right = -1, top = img.height(), bottom = -1;
            // Ink is a pixel whose three channels together differ from the ground by more than
            // 120, which leaves out the faint edges of the letters.
            auto inked = [&](int x, int y) {
                const QColor c = img.pixelColor(x, y);
                return std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                           std::abs(c.blue() - ground.blue()) > 120;
            };
            for (int y = band.top(); y <= band.bottom(); ++y)
                for (int x = band.left(); x <= band.right(); ++x)
                    if (inked(x, y)) {
                        left = std::min(left, x), right = std::max(right, x);
                        top = std::min(top, y), bottom = std::max(bottom, y);
                    }
            ASSERT_GT(right, left);
            EXPECT_LT(right, band.right() - 2) << "the name runs into the column's edge";
            // The highest ink in the last eighth of the name.
            int tail = img.height();
            // With ink 80 px wide this looks at the last 10 px or so. A tall letter there brings
            // tail close to top, while the dots of an ellipsis would leave it near bottom.
            for (int y = top; y <= bottom; ++y)
                for (int x = right - (right - left) / 8; x <= right; ++x)
                    if (inked(x, y))
                        tail = std::min(tail, y);
            EXPECT_LT(tail - top, (bottom - top) / 4) << "the name ends low, as an ellipsis does";
        }
    }
    // As above, the factor is put back for the tests that follow.
    root.textScale.setFactor(std::nullopt);
}

TEST_F(Shell, PagesGoFullWindowOnTheRootNavigator)
{
    Root root;
    settle(root, 1000);
    Navigator *nav = rootNavigator(root.shell().tabView(2));
    ASSERT_EQ(nav, root.app->navigator());
    EXPECT_FALSE(nav->barShown()) << "no app bar over the shell";
    // A tab with a navigator of its own still reaches the root one.
    Navigator inner(new QWidget, "Routes", root.shell().tabView(2));
    EXPECT_EQ(rootNavigator(&inner), nav);

    auto *page = new QWidget;
    // The returned task finishes when the page is popped, so it is kept here and read at the very
    // end.
    auto result = nav->push(page, "Diagnostics");
    advance(250);
    flush();
    EXPECT_TRUE(page->isVisible());
    // The page takes the shell's place rather than lying over part of it: the shell is hidden, the
    // app bar appears and the page has the app's full width.
    EXPECT_FALSE(root.shell().isVisible());
    EXPECT_TRUE(nav->barShown());
    EXPECT_EQ(page->width(), root.app->width());
    nav->pop();
    advance(250);
    flush();
    EXPECT_TRUE(root.shell().isVisible());
    EXPECT_FALSE(nav->barShown());
    // pop() was called without a value, so the task yields an empty optional. The task is moved
    // because it cannot be copied.
    EXPECT_FALSE(runSync(std::move(result)).has_value());
}

namespace {
// An engine whose functions do nothing, apart from counting the evaluations asked for on a return
// to the foreground.
class CountingAutoTransfer : public AutoTransferApi {
public:
    void setRunner(Runner) override {}
    void configure(QList<AutoTransferRule>, QList<TransferTarget>) override {}
    QCoro::Task<> start() override { co_return; }
    void ruleRan(QString, Timestamp) override {}
    QCoro::Task<> evaluateSchedules() override { co_return; }
    void evaluateAllOnResume() override { ++evaluations; }
    int evaluations = 0;
};
} // namespace

TEST_F(Shell, ReturningToTheForegroundRefreshesAndEvaluates)
{
    // Declared before root, so it outlives the app that holds a way to reach it.
    CountingAutoTransfer autoTransfer;
    Root root([&](MurnavelleApp::Deps &d) { d.foreground.autoTransfer = [&] { return &autoTransfer; }; });
    AppLifecycle &lifecycle = root.container.read(appLifecycleProvider);
    int resumed = 0;
    QObject::connect(&lifecycle, &AppLifecycle::resumed, [&] { ++resumed; });
    // Qt's own signal is emitted by hand, so the test does not depend on what the window system
    // does with focus.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(resumed, 0) << "the first activation is the start";
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(lifecycle.active());
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(resumed, 1);
    // A single return has to bring one network refresh and one evaluation, not one for each state
    // change.
    EXPECT_EQ(root.refreshes, 1);
    EXPECT_EQ(autoTransfer.evaluations, 1);
    // Active again without an inactive state in between: no return took place, so the count stays
    // at 1.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(resumed, 1) << "only a return counts";
}

TEST_F(Shell, ThemeFollowsTheSettingsAndTheSystem)
{
    Root root;
    EXPECT_EQ(root.app->locale(), QLocale(QLocale::English, QLocale::UnitedStates));
    // The app is not shown in this test; the palette has to follow the settings without a window
    // on screen.
    root.theme(AppThemeMode::light, AppLook::paper);
    EXPECT_EQ(AppColors::of(&root.shell()), AppPalette::paperLight);
    root.theme(AppThemeMode::dark, AppLook::graphite);
    EXPECT_EQ(AppColors::of(&root.shell()), AppPalette::graphiteDark);
    // In system mode the brightness comes from the appearance object while the look still comes
    // from the settings, so a change of the system moves between the two paper palettes.
    root.theme(AppThemeMode::system, AppLook::paper);
    root.appearance.set(Brightness::dark);
    EXPECT_EQ(AppColors::of(&root.shell()), AppPalette::paperDark);
    root.appearance.set(Brightness::light);
    EXPECT_EQ(AppColors::of(&root.shell()), AppPalette::paperLight);
    EXPECT_EQ(root.app->brightness(), Brightness::light);
}
