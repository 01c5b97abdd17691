#include "ui_fixture.h"

#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/motion_views.h"

#include <QPainter>
#include <QPropertyAnimation>
#include <QTest>

#include <cmath>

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
    QWidget root;
    Aurora a({Qt::red, Qt::blue}, 0.07, &root);
    a.resize(400, 300);
    root.show();
    const std::uint64_t before = a.renders();
    for (int i = 0; i < 60; ++i) {
        advance(16);
        QApplication::processEvents();
    }
    // About one second: at most 15 paints, at least a few.
    EXPECT_LE(a.renders() - before, 16u);
    EXPECT_GE(a.renders() - before, 5u);
    a.hide();
    EXPECT_EQ(clock.frameRequests(), 0);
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
