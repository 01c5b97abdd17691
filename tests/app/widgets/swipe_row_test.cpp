// The kit's swipe-away row and extended floating button, offscreen on the fake UI clock.

#include "swipe_drag.h"
#include "ui_fixture.h"

#include "app/ui/widgets/floating_button.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/swipe_to_dismiss.h"

#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>

using namespace mv;
using namespace mv::test;

namespace {

// Fixture for tests of the swipe row and the floating button. The callbacks made in show() capture
// this fixture and count into `taps` and `dismissed`, so a window from show() may live no longer
// than the test body that holds it.
class SwipeRowTest : public UiTest {
protected:
    // `row` is a plain pointer that owns nothing: the layout makes the row a child of `window`,
    // which deletes it.
    struct Shown {
        QWidget window;
        SwipeToDismissRow *row = nullptr;
    };
    std::unique_ptr<Shown> show(SwipeToDismissRow::Confirm confirm = {})
    {
        auto s = std::make_unique<Shown>();
        AppTheme::dark(AppLook::darkroom).apply(&s->window);
        auto *col = new QVBoxLayout(&s->window);
        // Without margins the row is as wide as the 400 px window, so the tests' 40 % threshold
        // falls at 160 px.
        col->setContentsMargins(0, 0, 0, 0);
        auto *content = new AppRow(nullptr, QStringLiteral("NAS"), QStringLiteral("sftp://nas.local"), nullptr, nullptr,
                                   [this] { ++taps; });
        s->row = new SwipeToDismissRow(content, QStringLiteral("Remove"), [this] { ++dismissed; }, std::move(confirm));
        col->addWidget(s->row);
        col->addStretch(1);
        s->window.resize(400, 200);
        s->window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&s->window, 60000));
        return s;
    }
    void drag(SwipeToDismissRow *row, int dx, bool hold = false)
    {
        dragRow(row, dx, hold);
        if (!hold)
            settle();
    }
    // Hides the base fixture's settle(), whose default is 600 ms. Events run first so that the
    // release has started its animation before the clock moves.
    void settle()
    {
        QApplication::processEvents();
        advance(400);
        QApplication::processEvents();
    }
    int taps = 0, dismissed = 0;
};

// `yes` is copied when the call is made, while `asked` is written through the pointer and must
// outlive the task.
QCoro::Task<bool> answer(bool *asked, bool yes)
{
    *asked = true;
    co_return yes;
}

// The drags straddle the threshold of 160 px: 140 springs back, 180 dismisses.
TEST_F(SwipeRowTest, OnlyALongEnoughDragTowardsTheLeadingEdgeDismisses)
{
    auto s = show();
    // Towards the trailing edge: nothing moves.
    drag(s->row, 200);
    EXPECT_EQ(s->row->offset(), 0);
    // Short of 40 %: back to rest.
    drag(s->row, -140);
    EXPECT_EQ(s->row->offset(), 0);
    EXPECT_EQ(dismissed, 0);
    EXPECT_EQ(taps, 0) << "a drag is no tap";
    // A plain tap still reaches the row.
    QTest::mouseClick(s->row->child(), Qt::LeftButton, {}, QPoint(50, 20));
    EXPECT_EQ(taps, 1);
    // Past 40 %: gone at once.
    drag(s->row, -180);
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(s->row->gone());
    EXPECT_EQ(s->row->offset(), -400);
}

TEST_F(SwipeRowTest, AConfirmDecides)
{
    bool asked = false, yes = false;
    // The lambda captures by reference, so the second drag answers with the value `yes` has by
    // then.
    auto s = show([&] { return answer(&asked, yes); });
    drag(s->row, -300);
    EXPECT_TRUE(asked);
    EXPECT_EQ(dismissed, 0);
    EXPECT_EQ(s->row->offset(), 0);
    EXPECT_FALSE(s->row->gone());

    yes = true;
    drag(s->row, -300);
    EXPECT_EQ(dismissed, 1);
}

TEST_F(SwipeRowTest, TheUncoveredStripIsTheDangerColourAtEighteenPercent)
{
    auto s = show();
    // Held, not released: letting go at 120 px, short of 160, would send the row back before the
    // picture is taken.
    drag(s->row, -120, true);
    EXPECT_EQ(s->row->offset(), -120);
    const QImage image = grab(s->window);
    const AppPalette &c = AppColors::of(s->row);
    const QColor bg = argb(c.background), danger = argb(c.danger);
    // Rounds the blend of one channel: 20 under 240 gives 16.4 + 43.2 = 59.6, so 60.
    auto mix = [&](int a, int b) { return static_cast<int>(std::lround(a * 0.82 + b * 0.18)); };
    const QColor expected(mix(bg.red(), danger.red()), mix(bg.green(), danger.green()), mix(bg.blue(), danger.blue()));
    // At offset -120 the row ends at x 280. Column 285 lies just inside the strip, column 270
    // still on the row.
    EXPECT_COLOR(image, 400 - 115, 4, expected);
    // The row's own area stays untinted.
    EXPECT_COLOR(image, 400 - 130, 4, bg);
}

TEST_F(SwipeRowTest, FloatingButtonSitsInTheCornerAndTaps)
{
    QWidget host;
    AppTheme::light(AppLook::darkroom).apply(&host);
    host.resize(500, 400);
    int pressed = 0;
    auto *fab = new FloatingButton(0xe145, QStringLiteral("New rule"), [&] { ++pressed; }, &host);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 60000));
    // QRect::right() and bottom() name the last pixel inside, one less than x + width, hence the
    // -1.
    EXPECT_EQ(fab->geometry().right(), 500 - FloatingButton::kMargin - 1);
    EXPECT_EQ(fab->geometry().bottom(), 400 - FloatingButton::kMargin - 1);
    host.resize(700, 600);
    QApplication::processEvents();
    EXPECT_EQ(fab->geometry().bottom(), 600 - FloatingButton::kMargin - 1);
    EXPECT_EQ(fab->geometry().right(), 700 - FloatingButton::kMargin - 1);
    EXPECT_GE(FloatingButton::kClearance, fab->height() + FloatingButton::kMargin);
    QTest::mouseClick(fab, Qt::LeftButton, {}, fab->rect().center());
    EXPECT_EQ(pressed, 1);
    const QImage image = grab(host);
    EXPECT_COLOR(image, fab->geometry().center().x(), fab->geometry().top() + 6, argb(AppColors::of(fab).accent));
}

} // namespace
