// The main window's launcher mode on a real window: its frame, its flags, dragging
// it by the background, and the frame the autosave keeps meanwhile.

#include "engine/messenger.h"
#include "host/launcher_mode.h"
#include "host/main_window.h"
#include "host/window_size.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <gtest/gtest.h>

using namespace mv;
using namespace mv::host;

TEST(LauncherRect, SixteenByNineCappedAndCentred)
{
    struct Case {
        std::optional<QRect> available;
        QRect expected;
    };
    const Case cases[] = {
        {QRect(0, 0, 1440, 875), QRect(240, 168, 960, 540)},   // 0.7 × 1440 = 1008, capped
        {QRect(0, 0, 1280, 775), QRect(192, 136, 896, 504)},   // 896 × 504
        {QRect(0, 0, 1366, 768), QRect(205, 115, 956, 538)},   // 956.2 → 956, 537.75 → 538
        {std::nullopt, QRect(240, 180, 960, 540)},             // no screen: 1440 × 900 at (0, 0)
        {QRect(1920, 30, 1440, 870), QRect(2160, 195, 960, 540)}, // a second screen below a panel
    };
    for (const Case &c : cases)
        EXPECT_EQ(launcherRect(c.available), c.expected) << (c.available ? c.available->width() : 0);
}

namespace {

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings().clear();
        window = std::make_unique<MainWindow>();
        window->startUp(engine, HostRegistrations{});
        window->setGeometry(QRect(60, 50, 700, 560));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 30000));
        mode = std::make_unique<LauncherMode>(window.get());
    }
    void TearDown() override { settings().clear(); }
    static QSettings settings()
    {
        return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Murnavelle"),
                         QStringLiteral("murnavelle"));
    }
    // The window made again with its own flags is on screen.
    void waitRestored() { ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 30000)); }
    QRect expectedLauncher() const { return launcherRect(window->screen()->availableGeometry()); }
    // A press, a move by `delta` and a release on `target`, with global positions.
    static bool drag(QWidget *target, QPoint delta)
    {
        const QPointF local(20, 20);
        const QPointF global = target->mapToGlobal(local);
        int released = 0;
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(target, &press);
        for (int i = 1; i <= 4; ++i) {
            const QPointF step = QPointF(delta) * (i / 4.0);
            QMouseEvent move(QEvent::MouseMove, local + step, global + step, Qt::NoButton, Qt::LeftButton, {});
            QApplication::sendEvent(target, &move);
        }
        QMouseEvent release(QEvent::MouseButtonRelease, local + QPointF(delta), global + QPointF(delta), Qt::LeftButton,
                            Qt::NoButton, {});
        released = QApplication::sendEvent(target, &release) && release.isAccepted();
        return released;
    }

    Engine engine;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<LauncherMode> mode;
};

} // namespace

TEST_F(Launcher, OnOnOffReturnsToTheFirstFrameAndFlags)
{
    const QRect before = window->geometry();
    const Qt::WindowFlags flags = window->windowFlags();
    mode->setLauncher(true);
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window->geometry(), expectedLauncher());
    EXPECT_TRUE(window->isVisible());
    // A second "on" keeps the first frame saved and leaves the window where it is.
    window->move(window->pos() + QPoint(30, 20));
    const QRect moved = window->geometry();
    mode->setLauncher(true);
    EXPECT_EQ(window->geometry(), moved);
    mode->setLauncher(false);
    // Given its own frame before it is shown again, not grown to it on screen.
    EXPECT_EQ(window->geometry(), before);
    waitRestored();
    EXPECT_EQ(window->geometry(), before);
    EXPECT_EQ(window->windowFlags(), flags);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(Launcher, OffAloneChangesNothing)
{
    const QRect before = window->geometry();
    const Qt::WindowFlags flags = window->windowFlags();
    mode->setLauncher(false);
    EXPECT_EQ(window->geometry(), before);
    EXPECT_EQ(window->windowFlags(), flags);
}

TEST_F(Launcher, AMaximizedWindowReturnsMaximized)
{
    window->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(window->windowState() & Qt::WindowMaximized); }, 30000));
    mode->setLauncher(true);
    EXPECT_FALSE(window->windowState() & Qt::WindowMaximized);
    mode->setLauncher(false);
    EXPECT_TRUE(window->windowState() & Qt::WindowMaximized);
}

TEST_F(Launcher, TheBackgroundDragsTheWindowOnlyInLauncherMode)
{
    QWidget *background = window->contentArea();
    const QPoint start = window->pos();
    EXPECT_FALSE(drag(background, QPoint(40, 25)));
    EXPECT_EQ(window->pos(), start) << "not in launcher mode";

    mode->setLauncher(true);
    const QPoint launcherAt = window->pos();
    // A drag is not a click: the release goes nowhere.
    EXPECT_TRUE(drag(background, QPoint(40, 25)));
    EXPECT_EQ(window->pos(), launcherAt + QPoint(40, 25));
    // A control that takes the keyboard keeps its own presses.
    auto *button = new QWidget(background);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setGeometry(0, 0, 100, 100);
    button->show();
    const QPoint at = window->pos();
    drag(button, QPoint(40, 25));
    EXPECT_EQ(window->pos(), at);

    mode->setLauncher(false);
    waitRestored();
    const QPoint restored = window->pos();
    drag(background, QPoint(40, 25));
    EXPECT_EQ(window->pos(), restored);
}

TEST_F(Launcher, QuittingInLauncherModeKeepsTheEarlierFrame)
{
    window->setFrameSaveDelay(std::chrono::milliseconds(0));
    mode->setLauncher(true);
    // Moves in launcher mode save the earlier frame, not the launcher's.
    window->move(window->pos() + QPoint(10, 10));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->frameSavePending(); }));
    window->close();
    MainWindow again;
    again.startUp(engine, HostRegistrations{});
    EXPECT_EQ(again.size(), QSize(700, 560));
}
