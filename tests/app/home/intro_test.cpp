/*
 * Drives IntroScreen through the fixture's hand-moved time and checks it by its getters and by the
 * pixels of a grabbed window. The tests put the intro over a 960 × 540 window with open(), step
 * time with advance(), and then compare pictures or count pixels of a palette colour in the pill's
 * corner. Taps and keys reach the test through a callback that raises one shared counter. The last
 * test takes its picture from the program's own window instead.
 */
#include "mv_test/app_window.h"
#include "ui_fixture.h"

#include "app/core/log.h"
#include "app/ui/home/intro_screen.h"

#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace mv;
using namespace mv::test;

namespace {

// Taps are counted through the callback handed to the intro, which captures this, so an intro must
// not outlive the fixture. The tests keep their window as a local for that reason.
class Intro : public UiTest {
protected:
    // The intro filling a 960 × 540 window of a theme.
    IntroScreen *open(QWidget &window, bool ready = false, const QString &image = IntroScreen::defaultImagePath(),
                      const AppTheme &theme = AppTheme::dark(AppLook::darkroom))
    {
        // Theme and size are set before show(), so the first frame is already the one under test.
        // The intro takes its geometry from the window's rectangle and has to come after the
        // resize.
        theme.apply(&window);
        window.resize(960, 540);
        auto *intro = new IntroScreen(ready, [this] { ++dismissals; }, &window, image);
        intro->setGeometry(window.rect());
        window.show();
        QApplication::processEvents();
        return intro;
    }
    // The pill's corner, with room for its entrance.
    static QRect pillArea(const QWidget &w) { return QRect(w.width() - 200, w.height() - 80, 200, 80); }
    // Counts the pixels of an area that lie near a colour, with 10 as the tolerance. QRect's
    // bottom() and right() are inclusive, hence <= in both loops.
    static int countNear(const QImage &img, const QRect &area, QColor colour)
    {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                n += near(img.pixelColor(x, y), colour, 10);
        return n;
    }
    // Googletest builds a new fixture for each test, so this starts at 0. A test that opens
    // several intros has to reset it itself.
    int dismissals = 0;
};

} // namespace

TEST_F(Intro, ZoomsOnceAboutAFixedPointThenHolds)
{
    QWidget window;
    IntroScreen *intro = open(window);
    ASSERT_TRUE(intro->hasPhoto());
    EXPECT_DOUBLE_EQ(intro->zoom(), 1.02);
    // 60 % of the width and 45 % of the height: 0.6 × 960 = 576 and 0.45 × 540 = 243.
    EXPECT_EQ(intro->pivot(), QPointF(576, 243));
    const QImage first = grab(window);
    advance(14'000);
    EXPECT_DOUBLE_EQ(intro->zoom(), 1.10);
    const QImage zoomed = grab(window);
    // Six seconds past the end of the zoom the value must still be exactly 1.10: it neither runs
    // on nor starts over.
    advance(6'000);
    EXPECT_DOUBLE_EQ(intro->zoom(), 1.10);

    // The pixels at the pivot stay; away from it the picture has moved.
    const QPoint pivot = intro->pivot().toPoint();
    // A 3 × 3 block allows for the pivot falling between pixels; 8 absorbs what resampling at
    // another scale changes.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            EXPECT_TRUE(near(first.pixelColor(pivot + QPoint(dx, dy)), zoomed.pixelColor(pivot + QPoint(dx, dy)), 8));
    // The patch lies to the right of the pivot. The division is a whole-number one, so more than 3
    // means a summed channel difference of at least 160,000 over the 40,000 pixels.
    long moved = 0;
    for (int y = 150; y < 350; ++y)
        for (int x = 700; x < 900; ++x) {
            const QColor a = first.pixelColor(x, y), b = zoomed.pixelColor(x, y);
            moved += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        }
    EXPECT_GT(moved / (200 * 200), 3);
}

TEST_F(Intro, ReadyBeforeThePillEntersShowsReadyAtOnce)
{
    // Both ways of being ready early must look the same: passed to the constructor, or set at 100
    // ms while the pill is still waiting. For the first, setReady(true) below repeats a value the
    // intro already has.
    for (bool builtReady : {true, false}) {
        SCOPED_TRACE(builtReady ? "built ready" : "ready at 100 ms");
        QWidget window;
        IntroScreen *intro = open(window, builtReady);
        const AppPalette &p = AppPalette::darkroomDark;
        advance(100);
        EXPECT_EQ(countNear(grab(window), pillArea(window), argb(p.accent)), 0) << "the pill waits 300 ms";
        intro->setReady(true);
        advance(240); // the pill's first frames
        // At 340 ms the pill has just begun to enter. No label change may be running, because
        // "Starting" was never on view.
        EXPECT_FALSE(intro->pillChanging());
        EXPECT_EQ(intro->pillLabel(), "Ready");
        advance(200); // in place
        const QImage img = grab(window);
        EXPECT_GT(countNear(img, pillArea(window), argb(p.success)), 10);
        EXPECT_EQ(countNear(img, pillArea(window), argb(p.accent)), 0);
    }
}

TEST_F(Intro, ReadyLaterCrossFadesTheLabel)
{
    QWidget window;
    IntroScreen *intro = open(window);
    advance(1000);
    EXPECT_EQ(intro->pillLabel(), "Starting");
    EXPECT_GT(countNear(grab(window), pillArea(window), argb(AppPalette::darkroomDark.accent)), 10);
    intro->setReady(true);
    // The pill is on screen by now, so the change is animated. It runs from the setReady() call
    // and is over within 240 ms.
    EXPECT_TRUE(intro->pillChanging());
    advance(240);
    EXPECT_FALSE(intro->pillChanging());
    EXPECT_EQ(intro->pillColor(), argb(AppPalette::darkroomDark.success));
}

TEST_F(Intro, EveryTapDismissesAndNothingBeneathIsClicked)
{
    QWidget window;
    auto *beneath = new QPushButton("beneath", &window);
    int clicked = 0;
    QObject::connect(beneath, &QPushButton::clicked, [&] { ++clicked; });
    IntroScreen *intro = open(window);
    // open() sizes the window, so the button can cover it only afterwards. The intro is then
    // raised above it.
    beneath->setGeometry(window.rect());
    intro->raise();
    // Before the headline has come in, on an empty part, and on the pill's corner.
    QTest::mouseClick(intro, Qt::LeftButton, {}, QPoint(480, 270));
    EXPECT_EQ(dismissals, 1);
    advance(1000);
    // (940, 520) lies inside pillArea(), which spans x 760 to 959 and y 460 to 539. The count
    // reaching 2 also shows that a tap just calls back and leaves the intro in place.
    QTest::mouseClick(intro, Qt::LeftButton, {}, QPoint(940, 520));
    EXPECT_EQ(dismissals, 2);
    EXPECT_EQ(clicked, 0);
}

TEST_F(Intro, LooksAndModesDifferOnlyInThePill)
{
    std::optional<QImage> reference;
    QRect pill;
    int pillDiffers = 0;
    for (AppLook look : kAllLooks) {
        for (Brightness b : {Brightness::dark, Brightness::light}) {
            SCOPED_TRACE((lookName(look) + (b == Brightness::dark ? " dark" : " light")).toStdString());
            QWidget window;
            open(window, false, IntroScreen::defaultImagePath(),
                 b == Brightness::dark ? AppTheme::dark(look) : AppTheme::light(look));
            advance(1000);
            const QImage img = grab(window);
            pill = pillArea(window);
            // The first picture, darkroom dark, becomes the reference and is not compared with
            // itself. That leaves five of the six combinations to count in pillDiffers.
            if (!reference) {
                reference = img;
                continue;
            }
            // Pixels are compared exactly, without a tolerance: the photo and headline must not
            // depend on the palette at all.
            int outside = 0, inside = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    if (img.pixel(x, y) != reference->pixel(x, y))
                        ++(pill.contains(x, y) ? inside : outside);
            EXPECT_EQ(outside, 0);
            pillDiffers += inside > 0;
        }
    }
    EXPECT_EQ(pillDiffers, 5) << "every other palette's accent differs from darkroom dark's";
}

TEST_F(Intro, MissingOrCorruptImageShowsTheBackdrop)
{
    QTemporaryDir dir;
    const QString corrupt = dir.filePath("launch.jpg");
    {
        // The inner block closes the file, which writes out QFile's buffer before an intro tries
        // to read it.
        QFile f(corrupt);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("\xFF\xD8\xFF\xE0 not a picture at all");
    }
    for (const QString &path : {dir.filePath("missing.jpg"), corrupt}) {
        SCOPED_TRACE(path.toStdString());
        // The log is one shared instance and keeps entries from earlier rounds, so the test
        // compares the count before and after opening rather than expecting a total.
        const auto warnings = [] {
            int n = 0;
            for (const LogEntry &e : Log::instance().entries())
                n += e.level == LogLevel::warn && e.message.startsWith("launch image");
            return n;
        };
        const int before = warnings();
        QWidget window;
        IntroScreen *intro = open(window, false, path);
        EXPECT_FALSE(intro->hasPhoto());
        advance(1000);
        const QImage img = grab(window);
        // Both points are on row 243, the height of the zoom's pivot, and must have the plain
        // backdrop's exact colour.
        EXPECT_EQ(img.pixel(480, int(0.45 * 540)), IntroScreen::kBackdrop);
        EXPECT_EQ(img.pixel(900, int(0.45 * 540)), IntroScreen::kBackdrop);
        EXPECT_EQ(warnings(), before + 1);
    }
}

TEST_F(Intro, FadesOutAndGoes)
{
    QWidget window;
    // A QPointer turns null when its object is deleted, which is how the end of the fade is seen.
    QPointer<IntroScreen> intro = open(window);
    advance(500);
    intro->fadeOut();
    advance(210);
    ASSERT_TRUE(intro);
    EXPECT_GT(intro->opacity(), 0.5) << "ease-in: slow at first";
    EXPECT_LT(intro->opacity(), 1.0);
    advance(220);
    // deleteLater() leaves a DeferredDelete event that is not handled while no event loop runs, so
    // it is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(intro.isNull());
}

// What dismisses the intro: a tap (press and release where it went down) and Space,
// Enter or Escape. A press that travels, as a drag of the launcher window by its
// background does, is not a tap; nor is any other key.
TEST_F(Intro, OnlyATapOrItsKeysDismiss)
{
    // With a key set the case is a key press and travel is unused; without one it is a press, a
    // move by travel and a release.
    struct Case {
        const char *what;
        QPoint travel;
        std::optional<Qt::Key> key;
        bool dismisses;
    };
    // The two distances bracket the limit for a tap: a travel of (2, 1) still counts, while 60 px
    // does not.
    const Case cases[] = {
        {"tap", {0, 0}, std::nullopt, true},
        {"a tremor", {2, 1}, std::nullopt, true},
        {"drag 120 px", {120, 0}, std::nullopt, false},
        {"drag down", {0, 60}, std::nullopt, false},
        {"Space", {}, Qt::Key_Space, true},
        {"Enter", {}, Qt::Key_Return, true},
        {"Escape", {}, Qt::Key_Escape, true},
        {"Tab", {}, Qt::Key_Tab, false},
        {"a letter", {}, Qt::Key_A, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture, so the counter starts again for each.
        dismissals = 0;
        QWidget window;
        IntroScreen *intro = open(window);
        if (c.key) {
            intro->setFocus();
            QTest::keyClick(intro, *c.key);
        } else {
            const QPoint at(480, 270);
            QTest::mousePress(intro, Qt::LeftButton, {}, at);
            QTest::mouseMove(intro, at + c.travel);
            QTest::mouseRelease(intro, Qt::LeftButton, {}, at + c.travel);
        }
        EXPECT_EQ(dismissals, c.dismisses ? 1 : 0);
    }
}

// A picture of the intro for people to look at, over the program's window.
TEST_F(Intro, Screenshot)
{
    ProviderContainer container;
    AppWindow::Options o;
    o.size = {960, 540};
    o.keepIntro = true;
    AppWindow app(container, o);
    app.settle(1200);
    const QImage img = app.shoot(QStringLiteral("intro"), QStringLiteral("intro"));
    QSet<QRgb> colours;
    // Sampling each third pixel both ways is enough to tell a drawn photograph, with its many
    // shades, from a mostly flat backdrop.
    for (int y = 0; y < img.height(); y += 3)
        for (int x = 0; x < img.width(); x += 3)
            colours.insert(img.pixel(x, y));
    EXPECT_GT(colours.size(), 1000);
}
