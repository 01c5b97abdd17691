// Pulling a list past its top: by the wheel, by a drag, or F5; the threshold, the
// wheel's rest, and one refresh at a time.

#include "ui_fixture.h"

#include "app/ui/widgets/pull_to_refresh.h"

#include <QListWidget>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

using namespace mv;
using namespace mv::test;

namespace {

class PullToRefreshTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        list.resize(300, 200);
        for (int i = 0; i < 100; ++i)
            list.addItem(QStringLiteral("Row %1").arg(i));
        pull = new PullToRefresh(&list, [this] { ++refreshes; });
        list.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&list, 60000));
    }
    void wheel(int pixels)
    {
        const QPointF at(150, 100);
        QWheelEvent event(at, list.viewport()->mapToGlobal(at), QPoint(0, pixels), QPoint(0, pixels * 3),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list.viewport(), &event);
    }
    void mouse(QEvent::Type type, double y)
    {
        const QPointF at(150, y);
        QMouseEvent event(type, at, list.viewport()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list.viewport(), &event);
    }
    void drag(double by)
    {
        mouse(QEvent::MouseButtonPress, 10);
        mouse(QEvent::MouseMove, 10 + by);
        mouse(QEvent::MouseButtonRelease, 10 + by);
    }

    QListWidget list;
    PullToRefresh *pull = nullptr;
    int refreshes = 0;
};

TEST_F(PullToRefreshTest, TheWheelPullsByTheThreshold)
{
    // Short of it, the pull shows its share and is let go once the wheel rests.
    wheel(40);
    wheel(PullToRefresh::kThreshold - 41);
    EXPECT_NEAR(pull->pull(), 63.0 / 64.0, 1e-9);
    settle(300);
    EXPECT_EQ(pull->pull(), 0.0);
    EXPECT_EQ(refreshes, 0);

    // Reaching it refreshes once; more turns and F5 wait for the refresh to end.
    wheel(40);
    wheel(PullToRefresh::kThreshold - 40);
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(pull->refreshing());
    wheel(200);
    QTest::keyClick(&list, Qt::Key_F5);
    EXPECT_EQ(refreshes, 1);
    pull->setRefreshing(false);
    QTest::keyClick(&list, Qt::Key_F5);
    EXPECT_EQ(refreshes, 2);
}

TEST_F(PullToRefreshTest, OnlyAtTheTopAndOnlyDownwards)
{
    list.verticalScrollBar()->setValue(10);
    wheel(200);
    EXPECT_EQ(refreshes, 0);
    EXPECT_LT(list.verticalScrollBar()->value(), 10); // the list scrolled instead

    list.verticalScrollBar()->setValue(0);
    drag(-300);
    EXPECT_EQ(refreshes, 0);
}

TEST_F(PullToRefreshTest, ADragPullsAtHalfThePointersSpeed)
{
    drag(2 * PullToRefresh::kThreshold - 2);
    EXPECT_EQ(refreshes, 0);
    EXPECT_FALSE(pull->isVisible());
    drag(2 * PullToRefresh::kThreshold);
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(pull->refreshing());
    EXPECT_TRUE(pull->isVisible());
}

} // namespace
