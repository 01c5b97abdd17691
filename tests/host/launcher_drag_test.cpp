// The launcher window dragged by a real pointer: the program's window (the host's
// MainWindow holding App, its launcher mode switched by the shell) on an X display,
// the pointer moved through the X server by xdotool, with or without a window
// manager (launcher_xvfb.sh starts Xvfb, and openbox when asked). A drag moves the
// window and leaves the intro up; a tap dismisses the intro.

#include "host/launcher_mode.h"
#include "mv_test/app_window.h"

#include "../app/widgets/ui_fixture.h"
#include "xdo.h"

#include <QGuiApplication>
#include <QTest>

using namespace mv;
using namespace mv::test;

namespace {

class LauncherDrag : public UiTest {};

} // namespace

TEST_F(LauncherDrag, ADragMovesTheWindowAndATapDismissesTheIntro)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (launcher_xvfb.sh)";
    const QString wm = qEnvironmentVariable("MV_LAUNCHER_WM", QStringLiteral("none"));
    SCOPED_TRACE(wm.toStdString());

    ProviderContainer container;
    std::unique_ptr<host::LauncherMode> mode;
    // The window's own frame, which the launcher gives back when the intro ends.
    QRect ownFrame;
    AppWindow::Options options;
    options.keepIntro = true;
    options.setLauncher = [&mode, &ownFrame](host::MainWindow &window, bool on) {
        if (!mode)
            mode = std::make_unique<host::LauncherMode>(&window);
        if (on && !mode->on())
            ownFrame = window.geometry();
        mode->setLauncher(on);
    };
    AppWindow app(container, options);
    host::MainWindow &window = app.window();
    ASSERT_TRUE(mode && mode->on());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.geometry() == host::launcherRect(window.screen()->availableGeometry()); },
                                30000))
        << "launcher at " << window.geometry().x() << "," << window.geometry().y();
    QTest::qWait(300); // mapped, placed and drawn

    struct Case {
        const char *name;
        QPoint by;      // how far the pointer travels with the button down
        bool dismisses; // the intro goes
    };
    const Case cases[] = {
        {"drag 120 px", QPoint(120, 0), false},
        {"drag down and left", QPoint(-90, 70), false},
        {"tap", QPoint(0, 0), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IntroScreen *intro = app.shell().intro();
        ASSERT_NE(intro, nullptr);
        ASSERT_FALSE(intro->fadingOut());
        const QPoint before = window.pos();
        const QPoint at = window.mapToGlobal(QPoint(window.width() / 2, window.height() * 3 / 4));
        moveTo(at);
        xdo({QStringLiteral("mousedown"), QStringLiteral("1")});
        for (int step = 1; step <= 6; ++step)
            moveTo(at + c.by * step / 6);
        xdo({QStringLiteral("mouseup"), QStringLiteral("1")});
        // Whatever follows the release (a made-up one included) has come by now.
        QTest::qWait(400);
        QApplication::processEvents();

        if (c.dismisses) {
            ASSERT_NE(app.shell().intro(), nullptr);
            EXPECT_TRUE(QTest::qWaitFor([&] { return app.shell().intro()->fadingOut(); }, 20000))
                << "a tap skips the intro";
            EXPECT_EQ(app.launcherCalls(), (QList<bool>{true, false}));
            // Not moved by the tap: back at its own frame.
            EXPECT_TRUE(QTest::qWaitFor([&] { return window.geometry() == ownFrame; }, 20000))
                << "window at " << window.geometry().x() << "," << window.geometry().y() << " "
                << window.geometry().width() << "x" << window.geometry().height() << ", its own frame at "
                << ownFrame.x() << "," << ownFrame.y() << " " << ownFrame.width() << "x" << ownFrame.height();
        } else {
            // Moved with the pointer: all the way when the launcher moves it, less the
            // first step when a window manager takes over after that step.
            auto followed = [&] {
                const QPoint moved = window.pos() - before;
                const QPoint slack = c.by / 6;
                return std::abs(moved.x() - c.by.x()) <= std::abs(slack.x()) + 4 &&
                       std::abs(moved.y() - c.by.y()) <= std::abs(slack.y()) + 4 && moved != QPoint();
            };
            EXPECT_TRUE(QTest::qWaitFor(followed, 20000))
                << "window at " << window.pos().x() << "," << window.pos().y() << ", from " << before.x() << ","
                << before.y() << " by " << c.by.x() << "," << c.by.y();
            ASSERT_NE(app.shell().intro(), nullptr);
            EXPECT_FALSE(app.shell().intro()->fadingOut()) << "a drag is not a tap";
            EXPECT_EQ(app.launcherCalls(), (QList<bool>{true}));
            EXPECT_TRUE(mode->on());
        }
    }
}
