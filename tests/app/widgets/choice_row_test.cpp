/*
 * Tests a selectable row by its drawn pixels: rows are placed on a themed root, grabbed as images
 * and sampled inside their mark. The fixture's fake clock moves only through advance(), so the
 * colours halfway through a change and at its end can be read exactly. A last test clicks the card
 * and counts the calls to its action.
 */
#include "ui_fixture.h"

#include "app/ui/widgets/choice_row.h"
#include "app/ui/widgets/kit.h"

#include <QTest>

using namespace mv;
using namespace mv::test;

namespace {

class ChoiceRowTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        AppTheme::dark(AppLook::darkroom).apply(&root);
        root.resize(420, 200);
        root.show();
    }
    // The row as drawn, laid out first.
    QImage shown(ChoiceRow &row)
    {
        row.show();
        // Runs the pending layout now; otherwise the mark could still be at its old place when its
        // position is mapped.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return grab(row);
    }
    // The colour inside the mark at (fx, fy) of its size.
    QColor markPixel(ChoiceRow &row, double fx, double fy)
    {
        const QImage img = shown(row);
        const QPoint at = row.mark()->mapTo(&row, QPoint(int(fx * ChoiceMark::kSize), int(fy * ChoiceMark::kSize)));
        return img.pixelColor(at);
    }
    // How many pixels of the mark are near `colour`.
    int markPixelsNear(ChoiceRow &row, QColor colour)
    {
        const QImage img = shown(row);
        const QPoint origin = row.mark()->mapTo(&row, QPoint(0, 0));
        int n = 0;
        // Each near pixel adds one. The wide tolerance of 40 lets in softened edge pixels, so
        // callers compare against low counts.
        for (int y = 0; y < ChoiceMark::kSize; ++y)
            for (int x = 0; x < ChoiceMark::kSize; ++x)
                n += near(img.pixelColor(origin + QPoint(x, y)), colour, 40);
        return n;
    }
    QWidget root;
    // Has to be the palette of the theme applied in SetUp, or the expected colours would not
    // match.
    const AppPalette &p = AppPalette::darkroomDark;
};

TEST_F(ChoiceRowTest, SelectedIsAnAccentMarkWithACheckElseARing)
{
    ChoiceRow on(true, "Daily", {}, nullptr, {}, &root);
    ChoiceRow off(false, "Weekly", "Once a week", nullptr, {}, &root);
    on.setGeometry(0, 0, 420, 60);
    off.setGeometry(0, 80, 420, 80);
    // The point is high in the mark, where the check is not drawn, so it reads the plain accent
    // fill.
    EXPECT_TRUE(near(markPixel(on, 0.5, 0.2), argb(p.accent), 20));
    EXPECT_GT(markPixelsNear(on, argb(p.onAccent)), 6) << "a check in the on-accent colour";
    // Unselected: the card's own fill inside, the outline colour on the ring.
    EXPECT_TRUE(near(markPixel(off, 0.5, 0.5), off.card()->fillColor(), 6));
    EXPECT_GT(markPixelsNear(off, argb(p.outline)), 12);
    EXPECT_EQ(markPixelsNear(off, argb(p.accent)), 0);
    EXPECT_TRUE(on.card()->fillColor() != off.card()->fillColor()) << "the chosen card is drawn selected";
}

TEST_F(ChoiceRowTest, TheChangeEndsAt140Ms)
{
    // Created selected, so it never animates and supplies the exact end colour.
    ChoiceRow settled(true, "Daily", {}, nullptr, {}, &root);
    ChoiceRow row(false, "Daily", {}, nullptr, {}, &root);
    settled.setGeometry(0, 0, 420, 60);
    row.setGeometry(0, 80, 420, 60);
    const QColor target = markPixel(settled, 0.5, 0.2);
    const QColor start = markPixel(row, 0.5, 0.2);
    row.setSelected(true);
    advance(70);
    const QColor mid = markPixel(row, 0.5, 0.2);
    EXPECT_NE(mid, start);
    EXPECT_NE(mid, target);
    advance(70);
    EXPECT_EQ(markPixel(row, 0.5, 0.2), target);
    advance(100);
    // Once the change is over the row must stop asking for frames.
    EXPECT_EQ(clock.frameRequests(), 0);
    EXPECT_TRUE(row.selected());
}

TEST_F(ChoiceRowTest, ATapCallsItsAction)
{
    int taps = 0;
    ChoiceRow row(false, "Charging", "While plugged in", nullptr, [&] { ++taps; }, &root);
    row.setGeometry(0, 0, 420, 70);
    QTest::mouseClick(row.card(), Qt::LeftButton, {}, QPoint(100, 30));
    EXPECT_EQ(taps, 1);
}

} // namespace
