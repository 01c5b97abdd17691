#include "ui_fixture.h"

#include "app/core/motion.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/glow_raster.h"
#include "app/ui/widgets/stock.h"

#include <QBoxLayout>

#include <QPainter>
#include <QScreen>
#include <QPaintEvent>
#include <QPropertyAnimation>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <tuple>

using namespace mv;
using namespace mv::test;
using namespace std::chrono_literals;

class Motion : public UiTest {};

TEST_F(Motion, StaggerDelaysAndRows)
{
    EXPECT_EQ(Stagger::delay(0), 0ms);
    EXPECT_EQ(Stagger::delay(3), 108ms);
    EXPECT_EQ(Stagger::delay(10), 360ms);
    EXPECT_EQ(Stagger::delay(25), 360ms);
    QWidget root;
    auto *keyed = new QWidget;
    keyed->setObjectName("row-a");
    const auto rows = Stagger::list({keyed, new QWidget}, 1);
    EXPECT_EQ(rows[0]->objectName(), "row-a");
    EXPECT_TRUE(rows[1]->objectName().isEmpty());
    for (Reveal *r : rows)
        r->setParent(&root);
    root.show();
    EXPECT_EQ(rows[0]->state(), Reveal::State::running);
    EXPECT_EQ(rows[1]->state(), Reveal::State::waiting);
    advance(36);
    EXPECT_EQ(rows[1]->state(), Reveal::State::running);
}

TEST_F(Motion, RevealPlaysOnceAndOnNewTokens)
{
    QWidget root;
    auto *r = new Reveal(new QWidget, QString("a"), 240ms, 8, 300ms, &root);
    root.show();
    EXPECT_EQ(r->state(), Reveal::State::waiting);
    EXPECT_TRUE(r->effectEnabled());
    EXPECT_EQ(r->effect()->opacity(), 0);
    EXPECT_EQ(r->effect()->shift().y(), 8); // invisible and low during the delay
    advance(200);
    r->setToken(QString("b")); // a new token during the delay restarts it
    advance(200);
    EXPECT_EQ(r->state(), Reveal::State::waiting);
    advance(100);
    EXPECT_EQ(r->state(), Reveal::State::running);
    advance(120);
    EXPECT_GT(r->progress(), 0.5);
    EXPECT_LT(r->progress(), 1.0);
    EXPECT_GT(r->effect()->shift().y(), 0);
    advance(150); // done on the first frame past 240 ms
    EXPECT_EQ(r->state(), Reveal::State::done);
    EXPECT_FALSE(r->effectEnabled()); // off at rest
    EXPECT_EQ(clock.frameRequests(), 0);
    r->setToken(QString("b")); // equal token: nothing
    EXPECT_EQ(r->state(), Reveal::State::done);
    r->setToken(QString("c"));
    EXPECT_EQ(r->state(), Reveal::State::waiting);
}

TEST_F(Motion, RevealHiddenDuringItsDelayPlaysWhenShownAgain)
{
    // A quick tab switch: the page goes away before its rows' delays run out.
    QWidget root;
    QList<QWidget *> children;
    for (int i = 0; i < 4; ++i)
        children << new QWidget;
    const auto rows = Stagger::list(children, 1);
    for (Reveal *r : rows)
        r->setParent(&root);
    root.show();
    advance(20);
    root.hide();
    advance(1000); // every delay runs out while hidden
    root.show();
    EXPECT_EQ(rows[3]->state(), Reveal::State::waiting);
    EXPECT_EQ(rows[3]->effect()->opacity(), 0);
    advance(3 * 36 + 240 + 16);
    for (Reveal *r : rows) {
        EXPECT_EQ(r->state(), Reveal::State::done);
        EXPECT_FALSE(r->effectEnabled()); // drawn in place, fully opaque
    }
    EXPECT_EQ(clock.frameRequests(), 0);
}

TEST_F(Motion, RevealRemovedDuringDelayIsClean)
{
    QWidget root;
    auto *r = new Reveal(new QWidget, {}, 240ms, 8, 420ms, &root);
    root.show();
    EXPECT_EQ(clock.pendingTimers(), 1);
    delete r;
    EXPECT_EQ(clock.pendingTimers(), 0);
    advance(1000); // nothing fires into the dead view
    EXPECT_EQ(clock.frameRequests(), 0);
}

TEST_F(Motion, CountUpCountsWholeNumbersOnly)
{
    QWidget root;
    CountUp c("12", AppText::monoLarge, &root);
    root.show();
    EXPECT_TRUE(c.counting());
    EXPECT_EQ(c.shownText(), "0");
    advance(100);
    const int mid = c.shownText().toInt();
    EXPECT_GT(mid, 0);
    EXPECT_LT(mid, 12);
    advance(400);
    EXPECT_EQ(c.shownText(), "12");
    EXPECT_FALSE(c.counting());

    c.setText("20"); // from the number shown
    EXPECT_EQ(c.shownText(), "12");
    advance(210);
    EXPECT_GT(c.shownText().toInt(), 12);
    advance(300);
    EXPECT_EQ(c.shownText(), "20");

    CountUp neg("-4", AppText::mono, &root);
    neg.show();
    advance(200);
    EXPECT_LT(neg.shownText().toInt(), 0);
    EXPECT_GE(neg.shownText().toInt(), -4);
    advance(300);
    EXPECT_EQ(neg.shownText(), "-4");

    for (const char *text : {"", "-", " 12", "3.5", "12 files", "<b>x</b>", "123456789012345678901234567890"}) {
        c.setText(text);
        EXPECT_FALSE(c.counting()) << text;
        EXPECT_EQ(c.shownText(), QString(text));
    }
    advance(1000);
    EXPECT_EQ(clock.frameRequests(), 0);
}

TEST_F(Motion, CountUpBuiltAheadCountsWhenFirstShown)
{
    QWidget root;
    root.show();
    auto *c = new CountUp("12", AppText::monoLarge, &root);
    advance(2000); // built long before it is shown
    c->show();
    EXPECT_TRUE(c->counting());
    EXPECT_EQ(c->shownText(), "0");
    advance(200);
    EXPECT_GT(c->shownText().toInt(), 0);
    EXPECT_LT(c->shownText().toInt(), 12);
    advance(300);
    EXPECT_EQ(c->shownText(), "12");
    c->hide();
    c->show(); // only the first show counts from 0
    EXPECT_FALSE(c->counting());
    EXPECT_EQ(c->shownText(), "12");
}

TEST_F(Motion, LiveDotStopsMidRingAndResumes)
{
    QWidget root;
    LiveDot dot(true, Qt::green, Qt::gray, Qt::black, 8, &root);
    root.show();
    advance(900); // mid ring
    EXPECT_TRUE(dot.ringShowing());
    const double at = dot.cycle();
    dot.setOn(false);
    EXPECT_FALSE(dot.ringShowing());
    advance(300);
    EXPECT_EQ(dot.fillColor(), QColor(Qt::gray));
    EXPECT_NEAR(dot.cycle(), at, 1e-9);
    advance(1000);
    EXPECT_EQ(clock.frameRequests(), 0);
    dot.setOn(true);
    EXPECT_NEAR(dot.cycle(), at, 1e-9); // continues where it stopped
    EXPECT_TRUE(dot.ringShowing());
    advance(260);
    EXPECT_NEAR(dot.cycle(), at + 0.1, 1e-6);
    EXPECT_EQ(dot.fillColor(), QColor(Qt::green));
    dot.hide();
    EXPECT_EQ(clock.frameRequests(), 0);
}

TEST_F(Motion, IdleMovesFollowThePhase)
{
    QWidget root;
    Floating f(new QWidget, 3, &root);
    Nudge n(new QWidget, -3, 2800ms, &root);
    root.show();
    advance(800); // a quarter of 3200
    EXPECT_NEAR(f.offset(), 3, 1e-9);
    advance(2400 - 800 + 0);
    EXPECT_NEAR(f.offset(), -3 * std::sin(2 * M_PI * (2400.0 / 3200 - 0.5)), 1e-9);
    EXPECT_NEAR(n.offset(), 0, 1e-9);
    f.hide();
    n.hide();
    EXPECT_EQ(clock.frameRequests(), 0);
}

// A slow idle move draws only frames that move it by a quarter pixel, and still
// reaches each point of its path on time.
TEST_F(Motion, IdleMovesSkipFramesThatWouldDrawTheSame)
{
    QWidget root;
    root.resize(80, 80);
    auto *f = new Floating(new QWidget, 3, &root);
    f->setGeometry(10, 10, 20, 26);
    auto *n = new Nudge(new QWidget, -3, 2800ms, &root);
    n->setGeometry(40, 10, 26, 20);
    root.show();
    int floatMoves = 0, nudgeMoves = 0;
    double floatAt = f->drawnShift().y(), nudgeAt = n->drawnShift().x();
    for (int ms = 16; ms <= 800; ms += 16) {
        advance(16);
        const double y = f->drawnShift().y(), x = n->drawnShift().x();
        floatMoves += y != floatAt;
        nudgeMoves += x != nudgeAt;
        floatAt = y;
        nudgeAt = x;
        // Never further than an eighth of a pixel from the path, on quarter pixels.
        ASSERT_NEAR(y, f->offset(), 0.125 + 1e-9) << ms;
        ASSERT_NEAR(x, n->offset(), 0.125 + 1e-9) << ms;
        ASSERT_DOUBLE_EQ(y * 4, std::round(y * 4)) << ms;
    }
    // Out to 3 px in 800 ms: twelve quarter steps, not one per frame (50).
    EXPECT_EQ(floatAt, 3.0);
    EXPECT_EQ(floatMoves, 12);
    // The nudge goes out to 3 px and back within 560 ms, twelve quarter steps each way
    // (fewer where it is fast enough to pass one within a frame), then rests.
    EXPECT_EQ(nudgeAt, 0.0);
    EXPECT_GE(nudgeMoves, 18);
    EXPECT_LE(nudgeMoves, 24);
}

TEST_F(Motion, HoverLiftAndPressScaleTake140ms)
{
    QWidget root;
    root.resize(300, 200);
    auto *lift = new HoverLift(new QWidget, 1.02, &root);
    lift->setGeometry(10, 10, 100, 100);
    auto *inner = new QWidget;
    auto *press = new PressScale(inner, 0.97, &root);
    press->setGeometry(150, 10, 100, 100);
    root.show();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(lift, &enter);
    advance(70);
    EXPECT_GT(lift->currentScale(), 1.0);
    EXPECT_LT(lift->currentScale(), 1.02);
    advance(70);
    EXPECT_DOUBLE_EQ(lift->currentScale(), 1.02);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(lift, &leave);
    advance(140);
    EXPECT_DOUBLE_EQ(lift->currentScale(), 1.0);

    bool childPressed = false;
    struct Probe : QObject {
        bool *flag;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::MouseButtonPress)
                *flag = true;
            return false;
        }
    } probe;
    probe.flag = &childPressed;
    inner->installEventFilter(&probe);
    QTest::mousePress(inner, Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_TRUE(childPressed); // the child still gets the press
    advance(140);
    EXPECT_DOUBLE_EQ(press->currentScale(), 0.97);
    QTest::mouseRelease(inner, Qt::LeftButton, {}, QPoint(50, 50));
    advance(140);
    EXPECT_DOUBLE_EQ(press->currentScale(), 1.0);
    advance(50);
    EXPECT_EQ(clock.frameRequests(), 0);
}

TEST_F(Motion, ParallaxAtCentreCornersAndOverAChild)
{
    QWidget root;
    auto *content = new QWidget;
    auto *child = new QWidget(content);
    child->setGeometry(0, 0, 50, 40);
    auto *layerContent = new QWidget;
    auto *layer = new ParallaxLayer(layerContent, 0.4, content);
    layer->setGeometry(100, 100, 40, 40);
    Parallax par(content, 10, &root);
    par.setGeometry(0, 0, 200, 160);
    root.resize(200, 160);
    root.show();
    auto moveTo = [](QWidget *w, QPointF at) {
        QMouseEvent e(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    };
    moveTo(&par, {100, 80});
    EXPECT_EQ(par.offset(), QPointF(0, 0));
    moveTo(&par, {0, 0});
    EXPECT_EQ(par.offset(), QPointF(10, 10));
    moveTo(&par, {200, 160});
    EXPECT_EQ(par.offset(), QPointF(-10, -10));
    // Over a child, in the child's own coordinates: (0, 0) of the child is the box's corner.
    moveTo(child, {0, 0});
    EXPECT_EQ(par.offset(), QPointF(10, 10));
    EXPECT_EQ(layer->targetShift(), QPointF(4, 4));
    advance(420);
    EXPECT_EQ(layer->shift(), QPointF(4, 4));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&par, &leave);
    EXPECT_EQ(par.offset(), QPointF(0, 0));
    advance(500);
    EXPECT_EQ(clock.frameRequests(), 0);

    Parallax empty(new QWidget);
    empty.resize(0, 0);
    moveTo(&empty, {3, 3});
    EXPECT_EQ(empty.offset(), QPointF(0, 0));
}

TEST_F(Motion, AuroraDrawsNothingWhenEmptyAndPaintsAtMost15PerSecond)
{
    QImage img(100, 100, QImage::Format_ARGB32_Premultiplied);
    for (auto [colors, size] : {std::pair{QList<QColor>{}, QSizeF(100, 100)},
                                std::pair{QList<QColor>{Qt::red}, QSizeF(0, 100)},
                                std::pair{QList<QColor>{Qt::red}, QSizeF(std::nan(""), 100)}}) {
        img.fill(Qt::transparent);
        QPainter p(&img);
        Aurora::paintGlows(p, size, colors, 0.07, 12);
        p.end();
        for (int y = 0; y < 100; y += 7)
            for (int x = 0; x < 100; x += 7)
                ASSERT_EQ(img.pixel(x, y), 0u);
    }
    // About one second. Strong glows change enough to be drawn at the cap, faint ones
    // only when some pixel would change by a whole step, so they are drawn less often.
    for (const auto &[intensity, least, most] : {std::tuple{0.8, 12u, 16u}, std::tuple{0.07, 1u, 8u}}) {
        SCOPED_TRACE(intensity);
        QWidget root;
        Aurora a({Qt::red, Qt::blue}, intensity, &root);
        a.resize(400, 300);
        root.show();
        const std::uint64_t before = a.renders();
        for (int i = 0; i < 60; ++i) {
            advance(16);
            QApplication::processEvents();
        }
        EXPECT_LE(a.renders() - before, most);
        EXPECT_GE(a.renders() - before, least);
        a.hide();
        EXPECT_EQ(clock.frameRequests(), 0);
    }
}

// The most a pixel can change between two times bounds the real change of the glows.
TEST_F(Motion, AuroraLevelChangeBoundsTheDrawnChange)
{
    const QSize size(200, 150);
    const QList<QColor> colors{Qt::red, QColor(40, 120, 255)};
    auto draw = [&](double T) {
        QImage img(size, QImage::Format_RGB32);
        img.fill(Qt::black);
        QPainter p(&img);
        Aurora::paintGlows(p, QSizeF(size), colors, 0.8, T);
        return img;
    };
    for (const auto &[T0, T1] : {std::pair{0.0, 0.1}, std::pair{3.0, 3.5}, std::pair{10.0, 12.0}}) {
        SCOPED_TRACE(T0);
        const QImage a = draw(T0), b = draw(T1);
        int worst = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                  std::abs(qBlue(p) - qBlue(q))});
            }
        const double bound = motion::auroraLevelChange(size.width(), size.height(), 0.8, 2, T0, T1);
        EXPECT_LE(worst, bound + 2); // rounding of the painter's gradient
        EXPECT_GT(worst, 0);
    }
    EXPECT_EQ(motion::auroraLevelChange(0, 100, 0.8, 2, 0, 1), 0);
    EXPECT_EQ(motion::auroraLevelChange(100, 100, 0, 2, 0, 1), 0);
}

// Weighed by how far each glow's colour lies from its ground, the bound still holds for
// the glows as drawn on that ground, and is tighter than the whole range where the
// colours lie close to it: a theme's glows step less often for the same largest change.
TEST_F(Motion, AuroraLevelChangeByContrastBoundsTheDrawnChange)
{
    const QSize size(200, 150);
    const struct {
        const char *name;
        QColor ground;
        QList<QColor> colors;
        double most; // the bound at most this share of the whole range's
    } cases[] = {
        {"darkroom dark", QColor(0x0D, 0x10, 0x17), {QColor(0xF5, 0xA5, 0x24), QColor(0xA9, 0xA6, 0x9E)}, 1.0},
        {"darkroom light", QColor(0xF7, 0xF3, 0xEC), {QColor(0xC9, 0x7A, 0x00), QColor(0x5D, 0x57, 0x50)}, 1.0},
        {"close to the ground", QColor(90, 90, 90), {QColor(110, 100, 95), QColor(80, 90, 100)}, 0.2},
        {"full range", Qt::black, {Qt::white, Qt::white}, 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const double a0 = 0.8;
        // What Aurora works out for a backdrop: a glow's own reach, plus how far the glows
        // before it may have moved its ground.
        std::vector<double> contrast;
        double under = 0;
        for (const QColor &g : c.colors) {
            const double own = std::max({std::abs(g.red() - c.ground.red()), std::abs(g.green() - c.ground.green()),
                                         std::abs(g.blue() - c.ground.blue())}) / 255.0;
            contrast.push_back(std::min(1.0, own + under));
            under += a0 * own;
        }
        // Laid as the glows are on screen, with 8 bits below each level: the change is
        // seen without the painter's rounding.
        auto draw = [&](double T) {
            WideImage img;
            img.reset(size.width(), size.height(), c.ground);
            layGlows(img, QSizeF(size), c.colors, a0, T);
            return img;
        };
        for (const auto &[T0, T1] : {std::pair{0.0, 0.1}, std::pair{3.0, 3.5}, std::pair{10.0, 12.0}}) {
            const WideImage a = draw(T0), b = draw(T1);
            double worst = 0;
            for (int y = 0; y < size.height(); ++y)
                for (int i = 0; i < 4 * size.width(); ++i)
                    if (i % 4 != 3)
                        worst = std::max(worst, std::abs(a.row(y)[i] - b.row(y)[i]) / 256.0);
            const double bound = motion::auroraLevelChange(size.width(), size.height(), a0, contrast, T0, T1);
            const double whole = motion::auroraLevelChange(size.width(), size.height(), a0, 2, T0, T1);
            EXPECT_LE(worst, bound + 0.01) << T0; // a 256th of a level of rounding per glow
            EXPECT_GT(worst, 0.3 * bound) << T0;  // and the bound is not far above the change
            EXPECT_LE(bound, c.most * whole + 1e-9) << T0;
        }
    }
}

// A view moving above the glows repaints part of them on every frame: those paints
// show the last step, so the glows are still drawn at most 15 times a second. With a
// backdrop the view is opaque and such a paint copies the step's frame.
TEST_F(Motion, AuroraUnderAMovingViewKeepsItsPace)
{
    for (const bool backdrop : {false, true}) {
        SCOPED_TRACE(backdrop);
        QWidget root;
        root.resize(400, 300);
        Aurora a({Qt::red, Qt::blue}, 0.07, &root);
        a.resize(400, 300);
        if (backdrop)
            a.setBackdrop(QColor(20, 20, 24));
        QWidget mover(&root);
        mover.setGeometry(100, 100, 40, 40);
        root.show();
        QApplication::processEvents();
        const std::uint64_t before = a.renders();
        int paints = 0;
        struct Counter : QObject {
            int *n;
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::Paint)
                    ++*n;
                return false;
            }
        } counter;
        counter.n = &paints;
        a.installEventFilter(&counter);
        for (int i = 0; i < 60; ++i) {
            advance(16);
            mover.update();
            QApplication::processEvents();
        }
        a.removeEventFilter(&counter);
        EXPECT_GT(paints, 40); // the small repaints did reach the glows
        EXPECT_LE(a.renders() - before, 16u);
        EXPECT_EQ(a.testAttribute(Qt::WA_OpaquePaintEvent), backdrop);
        if (backdrop) {
            // The backdrop shows where the glows are faint: a corner far from both centres.
            const QImage shot = root.grab().toImage();
            const QColor corner = shot.pixelColor(0, 0);
            EXPECT_NEAR(corner.red(), 20, 3);
            EXPECT_NEAR(corner.blue(), 24, 5);
        }
    }
}

// With a backdrop the glows are laid at quarter size onto the backdrop and scaled up by
// hand: the picture is the glows as the painter draws them at full size, within what a
// quarter-size sampling of a smooth ramp can miss.
TEST_F(Motion, AuroraBackdropMatchesTheGlowsAtFullSize)
{
    const QColor backdrop(20, 20, 24);
    const QList<QColor> colors{Qt::red, QColor(40, 120, 255)};
    for (const QSize size : {QSize(1, 1), QSize(7, 5), QSize(403, 301), QSize(1440, 920)}) {
        SCOPED_TRACE(size.width());
        QWidget root;
        root.resize(size);
        // Strong glows, so that a misplaced or mis-weighted sample shows.
        Aurora a(colors, 0.8, &root);
        a.resize(size);
        a.setBackdrop(backdrop);
        root.show();
        QApplication::processEvents();
        const QImage shown = grab(a).convertToFormat(QImage::Format_RGB32);
        if (size.width() < 16) { // too small to sample: it is drawn, and nothing breaks
            EXPECT_EQ(shown.size(), size);
            continue;
        }
        QImage want(size, QImage::Format_RGB32);
        want.fill(backdrop);
        {
            QPainter p(&want);
            Aurora::paintGlows(p, QSizeF(size), colors, 0.8, a.seconds());
        }
        int worst = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const QRgb s = shown.pixel(x, y), w = want.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(s) - qRed(w)), std::abs(qGreen(s) - qGreen(w)),
                                  std::abs(qBlue(s) - qBlue(w))});
            }
        EXPECT_LE(worst, 4);
        EXPECT_GT(qRed(shown.pixel(size.width() / 2, size.height() / 2)), backdrop.red() + 40);
    }
}

// A step of the glows over a backdrop redoes and repaints only the box their discs
// reach, before the step and after it, and draws just what a whole redraw draws. In a
// wide, low box the discs never span it.
TEST_F(Motion, AuroraStepsRedoOnlyWhatTheGlowsReach)
{
    const QList<QColor> colors{Qt::red, QColor(40, 120, 255)};
    const QSize size(2000, 400);
    QWidget root;
    root.resize(size);
    Aurora a(colors, 0.07, &root);
    a.resize(size);
    a.setBackdrop(QColor(20, 20, 24));
    root.show();
    QApplication::processEvents();
    struct Regions : QObject {
        QList<QRect> painted;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                painted << static_cast<QPaintEvent *>(e)->region().boundingRect();
            return false;
        }
    } regions;
    a.installEventFilter(&regions);
    int steps = 0;
    // Short and long gaps: the discs move a little, or far, between two steps.
    for (const int gap : {100, 300, 2000, 7000, 100, 15000, 300}) {
        QApplication::processEvents(); // the whole redraw below, painted
        const std::uint64_t renders = a.renders();
        regions.painted.clear();
        advance(gap);
        QApplication::processEvents();
        if (a.renders() == renders)
            continue;
        ++steps;
        for (const QRect &r : regions.painted)
            EXPECT_LT(r.width(), size.width()) << gap;
        const QImage stepped = grab(a);
        // What the step's repaint left on the screen: the parts it repainted cover every
        // pixel that changed.
        const QImage held = root.screen()->grabWindow(root.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
        a.setColors(colors); // the same glows, redrawn whole
        const QImage whole = grab(a);
        EXPECT_TRUE(stepped == whole) << "a step drew other pixels than a whole redraw, after " << gap << " ms";
        ASSERT_FALSE(held.isNull());
        EXPECT_TRUE(held == whole.copy(QRect(QPoint(0, 0), held.size()))) << "a step left other pixels on the screen than a whole redraw, after " << gap
                                   << " ms";
    }
    a.removeEventFilter(&regions);
    EXPECT_GE(steps, 5);
}

// The glows laid over a ground: every pixel as the plain formula gives it, whatever the
// source's size (odd widths, pairs the disc's edge cuts, discs past the borders) and
// however many glows overlap.
TEST(GlowRaster, LaidGlowsMatchThePlainFormulaToTheBit)
{
    struct Case {
        int w, h;
        QSizeF box;
        double intensity, T;
        int glows;
    };
    const Case cases[] = {{101, 53, {403, 211}, 0.5, 12, 2},   {1, 1, {4, 4}, 1, 0, 1},
                          {7, 300, {28, 1200}, 0.9, 3.7, 3},    {360, 230, {1440, 920}, 0.35, 800.25, 3},
                          {33, 17, {20, 90}, 2.0, 55, 3},       {250, 40, {250, 40}, 0.07, 1e5, 2}};
    const QList<QColor> palette = {Qt::red, QColor(40, 120, 255), QColor(250, 250, 10, 128)};
    for (const Case &k : cases) {
        const QList<QColor> colors = palette.mid(0, k.glows);
        const QColor ground(20, 20, 24);
        WideImage laid;
        laid.reset(k.w, k.h, ground);
        layGlows(laid, k.box, colors, k.intensity, k.T);
        WideImage want;
        want.reset(k.w, k.h, ground);
        const double r = motion::auroraRadius(k.box.width(), k.box.height()), a0 = std::clamp(k.intensity, 0.0, 1.0);
        const double sx = k.box.width() / k.w, sy = k.box.height() / k.h;
        for (int i = 0; i < colors.size(); ++i) {
            const QPointF c = motion::auroraCentre(i, k.box.width(), k.box.height(), k.T);
            const float wide[3] = {float(colors[i].blueF() * 65280), float(colors[i].greenF() * 65280),
                                   float(colors[i].redF() * 65280)};
            for (int y = 0; y < k.h; ++y)
                for (int x = 0; x < k.w; ++x) {
                    const double dx = (x + 0.5) * sx - c.x(), dy = (y + 0.5) * sy - c.y();
                    const double d = std::sqrt(dx * dx + dy * dy);
                    if (d >= r)
                        continue;
                    const float a = static_cast<float>(a0 * (1 - d / r)), keep = 1.f - a;
                    quint16 *px = want.row(y) + 4 * x;
                    for (int ch = 0; ch < 3; ++ch)
                        px[ch] = static_cast<quint16>(std::min(wide[ch] * a + px[ch] * keep + 0.5f, 65280.f));
                }
        }
        int differ = 0, touched = 0;
        for (std::size_t i = 0; i < want.channels.size(); ++i) {
            differ += laid.channels[i] != want.channels[i];
            touched += i % 4 != 3 && want.channels[i] != static_cast<quint16>(ground.blue() * 256) &&
                       want.channels[i] != static_cast<quint16>(ground.green() * 256) &&
                       want.channels[i] != static_cast<quint16>(ground.red() * 256);
        }
        EXPECT_EQ(differ, 0) << k.w << "x" << k.h << " at " << k.T;
        EXPECT_GT(touched, 0) << k.w << "x" << k.h << " at " << k.T; // the glows did reach the image
    }
}

// Part of a scaling gives each pixel the value the whole scaling gives it.
TEST(GlowRaster, APartOfTheScalingMatchesTheWhole)
{
    WideImage src;
    src.reset(101, 53, QColor(20, 20, 24));
    layGlows(src, QSizeF(403, 211), {Qt::red, QColor(40, 120, 255)}, 0.5, 12);
    std::vector<quint16> rows;
    QImage whole(403, 211, QImage::Format_RGB32);
    scaleDithered(src, whole, rows);
    for (const QRect part : {QRect(0, 0, 1, 1), QRect(5, 7, 33, 21), QRect(398, 100, 5, 111), QRect(-20, 190, 500, 80),
                             QRect(101, 0, 3, 211)}) {
        QImage some(whole.size(), QImage::Format_RGB32);
        some.fill(Qt::magenta);
        scaleDithered(src, some, rows, part);
        int inside = 0, outside = 0;
        for (int y = 0; y < some.height(); ++y)
            for (int x = 0; x < some.width(); ++x) {
                const QRgb got = some.pixel(x, y), want = whole.pixel(x, y);
                if (part.contains(x, y))
                    inside += got != want;
                else // left as it was, or given its value
                    outside += got != want && got != QColor(Qt::magenta).rgb();
            }
        EXPECT_EQ(inside, 0) << part.x() << "," << part.y();
        EXPECT_EQ(outside, 0) << part.x() << "," << part.y();
    }
    // What a part of the source reaches in the scaled picture holds every pixel that
    // changes when those source pixels change.
    const QRect box(40, 20, 7, 5);
    WideImage changed = src;
    changed.fill(box, Qt::white);
    QImage after = whole;
    scaleDithered(changed, after, rows);
    const QRect reach = scaledReach(box, {101, 53}, {403, 211});
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            if (after.pixel(x, y) != whole.pixel(x, y))
                ASSERT_TRUE(reach.contains(x, y)) << x << "," << y;
}

// The scaling's vector steps (whichever the processor takes) give each pixel the value
// of the plain formula: rows widened between two source pixels, then mixed between two
// widened rows, each weight's share rounded down on its own, plus the pixel's dither
// threshold, to 8 bits; the last pixels of a row past a whole step of four mix the two
// rows in one sum. Sizes with and without such a tail, ramps and random values.
TEST(GlowRaster, ScalingMatchesThePlainFormula)
{
    constexpr quint8 bayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                    {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
                                    {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
                                    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};
    struct Tap {
        int first, second;
        quint32 weight;
    };
    auto tap = [](int i, int from, int to) {
        const double f = std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
        const int a = static_cast<int>(f);
        return Tap{a, std::min(a + 1, from - 1), static_cast<quint32>(std::lround((f - a) * 256))};
    };
    const QList<std::pair<QSize, QSize>> sizes{{{360, 230}, {1440, 920}}, {{101, 53}, {403, 211}},
                                               {{9, 5}, {37, 19}},       {{1, 1}, {6, 3}}};
    quint32 seed = 12345;
    for (const auto &[from, to] : sizes)
        for (const bool random : {false, true}) {
            SCOPED_TRACE(QStringLiteral("%1x%2 to %3x%4 %5")
                             .arg(from.width()).arg(from.height()).arg(to.width()).arg(to.height())
                             .arg(random ? "random" : "ramp").toStdString());
            WideImage src;
            src.reset(from.width(), from.height(), Qt::black);
            for (int y = 0; y < src.height; ++y)
                for (int x = 0; x < src.width; ++x)
                    for (int k = 0; k < 4; ++k) {
                        seed = seed * 1664525u + 1013904223u;
                        src.row(y)[4 * x + k] = random ? static_cast<quint16>(seed >> 16)
                                                       : static_cast<quint16>((x * 977 + y * 331 + k * 5000) % 65280);
                    }
            std::vector<quint16> rows;
            QImage out(to, QImage::Format_RGB32);
            scaleDithered(src, out, rows);
            const int whole = to.width() & ~3; // pixels the vector steps take
            int wrong = 0;
            for (int y = 0; y < to.height(); ++y) {
                const Tap dy = tap(y, from.height(), to.height());
                const auto *line = reinterpret_cast<const uchar *>(out.constScanLine(y));
                for (int x = 0; x < to.width(); ++x) {
                    const Tap dx = tap(x, from.width(), to.width());
                    for (int k = 0; k < 4; ++k) {
                        auto widened = [&](int sy) {
                            const quint16 *r = src.row(sy);
                            return (r[4 * dx.first + k] * (256 - dx.weight) + r[4 * dx.second + k] * dx.weight) >> 8;
                        };
                        const quint32 a = widened(dy.first), b = widened(dy.second), w = std::min<quint32>(dy.weight, 256);
                        quint32 m = 0;
                        if (x < whole)
                            m = w == 0 ? a : (w == 256 ? b : ((a * ((256 - w) << 8)) >> 16) + ((b * (w << 8)) >> 16));
                        else
                            m = (a * (256 - w) + b * w) >> 8;
                        const quint32 want = std::min<quint32>((m & 0xFFFF) + bayer[y & 7][x & 7] * 4 + 2, 0xFFFF) >> 8;
                        wrong += line[4 * x + k] != want;
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
        }
}

TEST_F(Motion, FakeClockDrivesQtAnimations)
{
    QWidget w;
    w.resize(10, 10);
    QPropertyAnimation anim(&w, "windowOpacity");
    anim.setDuration(200);
    anim.setStartValue(0.0);
    anim.setEndValue(1.0);
    QObject target;
    QPropertyAnimation a2(&w, "minimumWidth");
    a2.setDuration(200);
    a2.setStartValue(0);
    a2.setEndValue(100);
    a2.start();
    advance(16);
    advance(100);
    EXPECT_NEAR(w.minimumWidth(), 50, 10);
    advance(120);
    EXPECT_EQ(a2.state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(w.minimumWidth(), 100);
}

TEST_F(Motion, AppearSwitchesChildren)
{
    QWidget root;
    Appear ap(&root);
    root.show();
    ap.show();
    auto *first = new QWidget;
    first->setMinimumSize(50, 40);
    ap.setChild(first);
    EXPECT_TRUE(ap.transitioning());
    advance(120);
    EXPECT_GT(ap.sizeHint().height(), 0);
    advance(140);
    EXPECT_FALSE(ap.transitioning());
    EXPECT_EQ(ap.sizeHint().height(), 40);
    QPointer<QWidget> old = first;
    ap.setChild(nullptr);
    advance(300);
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
    EXPECT_EQ(ap.sizeHint().height(), 0);
}

namespace {
// A view drawn edge to edge in one colour, without claiming to be opaque.
class Block : public QWidget {
public:
    Block(QColor colour, QSize size) : m_colour(colour) { setFixedSize(size); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), m_colour); }

private:
    QColor m_colour;
};

// A view that gives a size hint and no minimum, with the default policy.
class HintOnly : public QWidget {
public:
    QSize sizeHint() const override { return {40, 40}; }
};

// Something that takes whatever height is left.
class Filler : public QWidget {
public:
    QSize sizeHint() const override { return {10, 200}; }
    QSize minimumSizeHint() const override { return {10, 10}; }
};
} // namespace

TEST_F(Motion, WrappersKeepTheChildsSizeInASqueezedLayout)
{
    struct Case {
        const char *name;
        std::function<QWidget *(QWidget *child)> wrap;
    };
    const Case cases[] = {
        {"Floating", [](QWidget *c) { return new Floating(c); }},
        {"Nudge", [](QWidget *c) { return new Nudge(c); }},
        {"HoverLift", [](QWidget *c) { return new HoverLift(c); }},
        {"PressScale", [](QWidget *c) { return new PressScale(c); }},
        {"Reveal", [](QWidget *c) { return new Reveal(c, {}, 240ms, 8); }},
        {"ParallaxLayer", [](QWidget *c) { return new ParallaxLayer(c, 1); }},
        {"Appear",
         [](QWidget *c) {
             auto *a = new Appear;
             a->setChild(c);
             return a;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int kind = 0; kind < 3; ++kind) {
            QWidget root;
            AppTheme::dark(AppLook::darkroom).apply(&root);
            auto *col = new QVBoxLayout(&root);
            col->setContentsMargins(0, 0, 0, 0);
            col->setSpacing(0);
            QWidget *child = kind == 0   ? static_cast<QWidget *>(new IconTile(Icons::camera, 0xFFF5A524, 40))
                             : kind == 1 ? static_cast<QWidget *>(new Chip("Press me", false, [] {}))
                                         : new HintOnly;
            const QSize want = child->sizeHint();
            col->addWidget(c.wrap(child));
            col->addWidget(new Filler);
            // Less room than both ask for: the filler gives way, the wrapped child does not.
            root.resize(300, want.height() + 12 + 40);
            root.show();
            advance(300);
            QApplication::processEvents();
            EXPECT_EQ(child->height(), want.height());
            if (kind < 2) { // fixed-size views; the last one may widen
                EXPECT_EQ(child->width(), want.width());
            }
        }
    }
}

TEST_F(Motion, WrapperFollowsItsChildsNewSize)
{
    QWidget root;
    auto *row = new QHBoxLayout(&root);
    auto *label = new TextLabel("12", AppText::body);
    auto *reveal = new Reveal(label, {}, 240ms, 8);
    row->addWidget(reveal);
    row->addStretch(1);
    root.resize(600, 80);
    root.show();
    advance(300);
    QApplication::processEvents();
    const int before = label->width();
    label->setText("a much longer line of text than before");
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_GT(label->width(), before + 100);
    EXPECT_EQ(label->width(), label->sizeHint().width());
}

TEST_F(Motion, IdleMovesDrawBetweenWholePixels)
{
    const QColor bg(0x0D, 0x10, 0x17);
    QWidget root;
    root.resize(60, 60);
    AppTheme::dark(AppLook::darkroom).apply(&root);
    auto *f = new Floating(new Block(Qt::white, QSize(20, 20)), 3, &root);
    f->setGeometry(10, 10, 20, 26);
    root.show();
    advance(272); // 3 · sin(2π · 272 / 3200) ≈ 1.53
    ASSERT_NEAR(f->offset(), 1.527, 0.01);
    EXPECT_DOUBLE_EQ(f->drawnShift().y(), 1.5); // the nearest quarter pixel
    const QImage img = grab(root);
    // The tile's edges fall between rows: each edge row is a blend, neither colour.
    const int top = 10 + 3 + 1, bottom = 10 + 3 + 1 + 20;
    for (int y : {top, bottom}) {
        const QColor c = img.pixelColor(20, y);
        EXPECT_FALSE(near(c, Qt::white, 20)) << y;
        EXPECT_FALSE(near(c, bg, 20)) << y;
    }
    EXPECT_COLOR(img, 20, top + 1, QColor(Qt::white));
    EXPECT_COLOR(img, 20, bottom + 1, bg);
}
