#include "ui_fixture.h"
#include "mv_test/scene_checks.h"

#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/background_source.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/logo.h"
#include "app/ui/widgets/velle_scene.h"

#include <QAccessible>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>

using namespace mv;
using namespace mv::test;

namespace {

const QColor kLine(90, 90, 90), kDot(240, 40, 40);

QImage painted(double t, bool active)
{
    QImage img(560, 150, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    paintVelle(p, 560, t, active, {kLine, kDot});
    return img;
}

// Pixels close to the dot colour and mostly opaque.
int strongDots(const QImage &img)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            n += c.alpha() > 140 && c.red() > 180 && c.green() < 120;
        }
    return n;
}

bool inked(const QImage &img, int x, int y)
{
    return img.pixelColor(x, y).alpha() > 0;
}

class Scene : public UiTest {};

// The scene's lines and packets at a phase, as a view of their own (how the scene was
// drawn when its tiles, labels and hub were views over it).
class LinesAndPackets : public PaintedView {
public:
    LinesAndPackets(const VelleScene *scene, QWidget *parent) : PaintedView(parent), m_scene(scene) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VelleColors ink{argb(colors().divider), argb(colors().accent)};
        // The still lines drawn into a picture of their own and copied, as that view kept them.
        QImage lines(size(), QImage::Format_ARGB32_Premultiplied);
        lines.fill(Qt::transparent);
        {
            QPainter q(&lines);
            paintVelleLines(q, width(), ink, height());
        }
        QPainter p(this);
        p.drawImage(0, 0, lines);
        paintVellePackets(p, width(), m_scene->paintedT(), m_scene->active(), ink, height());
    }

private:
    const VelleScene *m_scene;
};

// Paint events a view receives: the boxes of each.
struct PaintLog : QObject {
    QWidget *view = nullptr;
    QList<QRegion> paints;
    int others = 0; // paints of any other view in its window
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Paint && o->isWidgetType()) {
            if (o == view)
                paints << static_cast<QPaintEvent *>(e)->region();
            else if (static_cast<QWidget *>(o)->window() == view->window())
                ++others;
        }
        return false;
    }
};

// The drawing's own box of the scene, as the view paints it.
QImage drawing(VelleScene &scene)
{
    return scene.grab(scene.sceneRect()).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// The heads sit where the geometry puts them, in the dot colour at full strength.
TEST(VellePainter, HeadsAndLinesAt560)
{
    const struct {
        double t;
        QList<QPoint> heads;
    } cases[] = {{0.25, {{154, 75}, {406, 51}, {406, 75}, {406, 99}}}, {0, {{58, 75}, {310, 75}}}};
    for (const auto &c : cases) {
        const QImage img = painted(c.t, true);
        for (QPoint head : c.heads)
            EXPECT_COLOR(img, head.x(), head.y(), kDot);
    }
    // The trunk runs from x 58 to 250 and the branches from 310 to 502; nothing else
    // is drawn along the middle row.
    const QImage img = painted(0.1, false);
    auto lineAt = [&](int x) { return inked(img, x, 74) || inked(img, x, 75); };
    for (int x : {59, 120, 249, 311, 450, 501})
        EXPECT_TRUE(lineAt(x)) << x;
    for (int x : {0, 50, 56, 252, 280, 308, 504, 530, 559})
        EXPECT_FALSE(lineAt(x)) << x;
    for (int y : {27, 123}) {
        EXPECT_TRUE(inked(img, 501, y) || inked(img, 501, y - 1)) << y;
        EXPECT_FALSE(inked(img, 505, y) || inked(img, 505, y - 1)) << y;
    }
    // Active packets are larger and brighter.
    EXPECT_GT(strongDots(painted(0.75, true)), strongDots(painted(0.75, false)) * 3 / 2);
}

// Only the packets' boxes change from one phase to the next.
TEST(VellePainter, DirtyRegionCoversTheChange)
{
    for (double t : {0.0, 0.2, 0.49, 0.5, 0.9, 0.998}) {
        const double next = t + 0.004;
        const QImage a = painted(t, true), b = painted(next, true);
        const QRegion dirty = velleDirtyRegion(560, t, true) + velleDirtyRegion(560, next, true);
        for (int y = 0; y < 150; ++y)
            for (int x = 0; x < 560; ++x)
                if (a.pixel(x, y) != b.pixel(x, y)) {
                    ASSERT_TRUE(dirty.contains(QPoint(x, y))) << t << " at " << x << "," << y;
                }
        int area = 0;
        for (const QRect &r : dirty)
            area += r.width() * r.height();
        EXPECT_LT(area, 560 * 150 / 3) << t;
    }
    EXPECT_TRUE(velleDirtyRegion(0, 0.3, true).isEmpty());
}

// A packet's box is what it draws and little more: ink lies within 6 px of each of its
// edges (the glow's faint edge rounds a little unevenly from side to side; a box padded
// by the blur's whole reach leaves 8 px or more). A frame repaints and sends these
// boxes, so a loose one costs on every frame.
TEST(VellePainter, DirtyBoxesHugWhatPacketsDraw)
{
    const VelleColors dotsOnly{QColor(0, 0, 0, 0), kDot};
    constexpr int kNear = 6;
    for (const bool active : {false, true})
        for (const double t : {0.05, 0.3, 0.62, 0.8}) {
            QImage img(560, 150, QImage::Format_ARGB32_Premultiplied);
            img.fill(Qt::transparent);
            {
                QPainter p(&img);
                paintVelle(p, 560, t, active, dotsOnly);
            }
            auto inkIn = [&](const QRect &r) {
                for (int y = r.top(); y <= r.bottom(); ++y)
                    for (int x = r.left(); x <= r.right(); ++x)
                        if (qAlpha(img.pixel(x, y)) > 0)
                            return true;
                return false;
            };
            const QList<QRect> boxes = velleDirtyBoxes(560, t, active);
            ASSERT_FALSE(boxes.isEmpty());
            for (const QRect &box : boxes) {
                SCOPED_TRACE(QStringLiteral("t %1 %2 box %3,%4 %5x%6")
                                 .arg(t).arg(active).arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height())
                                 .toStdString());
                const QRect b = box & img.rect();
                EXPECT_TRUE(inkIn(QRect(b.left(), b.top(), kNear, b.height()) & b));
                EXPECT_TRUE(inkIn(QRect(b.right() - kNear + 1, b.top(), kNear, b.height()) & b));
                EXPECT_TRUE(inkIn(QRect(b.left(), b.top(), b.width(), kNear) & b));
                EXPECT_TRUE(inkIn(QRect(b.left(), b.bottom() - kNear + 1, b.width(), kNear) & b));
            }
        }
}

// A repaint of part of the scene draws only the packets that reach the part: inside it
// the pixels are those of the whole drawing, at either speed, under a move, for
// boxes that cut through a packet's glow as well as boxes no packet reaches.
TEST(VellePainter, PacketsDrawnForAPartMatchTheWholeInsideIt)
{
    const QList<QRect> clips{{0, 0, 560, 150}, {250, 40, 40, 40}, {100, 60, 7, 5},  {470, 0, 90, 150},
                             {0, 0, 60, 150},  {300, 120, 200, 30}, {279, 74, 1, 1}};
    for (const bool active : {false, true})
        for (double t = 0; t < 1; t += 0.037) {
            QImage whole(560, 150, QImage::Format_ARGB32_Premultiplied);
            whole.fill(Qt::transparent);
            {
                QPainter p(&whole);
                p.translate(0.25, 0); // under a move, as views over the scene draw it
                paintVellePackets(p, 560, t, active, {kLine, kDot});
            }
            for (const QRect &clip : clips) {
                QImage part(560, 150, QImage::Format_ARGB32_Premultiplied);
                part.fill(Qt::transparent);
                {
                    QPainter p(&part);
                    p.translate(0.25, 0);
                    paintVellePackets(p, 560, t, active, {kLine, kDot}, 150, QRectF(clip).translated(-0.25, 0));
                }
                for (int y = clip.top(); y <= clip.bottom(); ++y)
                    for (int x = clip.left(); x <= clip.right(); ++x)
                        ASSERT_EQ(part.pixel(x, y), whole.pixel(x, y))
                            << "t " << t << (active ? " active" : " idle") << " at " << x << "," << y;
            }
        }
}

// Under a painter that only moves, trail dots are copied from small drawings kept per
// size and quarter pixel: they land where filled ones do, at any fraction of a pixel.
TEST(VellePainter, KeptTrailDotsLandWhereFilledOnesDo)
{
    const VelleColors dotsOnly{QColor(0, 0, 0, 0), kDot};
    struct Ink {
        double mass = 0, x = 0, y = 0;
    };
    auto ink = [](const QImage &img) {
        Ink out;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const double a = qAlpha(img.pixel(x, y));
                out.mass += a;
                out.x += a * x;
                out.y += a * y;
            }
        out.x /= out.mass;
        out.y /= out.mass;
        return out;
    };
    for (const QPointF shift : {QPointF(0, 0), QPointF(0.3, 0.55), QPointF(7.8, -2.2)})
        for (const double t : {0.1, 0.37, 0.83})
            for (const bool active : {false, true}) {
                SCOPED_TRACE(QStringLiteral("%1,%2 t %3 %4").arg(shift.x()).arg(shift.y()).arg(t).arg(active).toStdString());
                QImage kept(600, 180, QImage::Format_ARGB32_Premultiplied);
                kept.fill(Qt::transparent);
                QImage filled = kept;
                {
                    QPainter p(&kept);
                    p.translate(QPointF(20, 15) + shift);
                    paintVelle(p, 560, t, active, dotsOnly);
                }
                {
                    QPainter p(&filled);
                    p.translate(QPointF(20, 15) + shift);
                    p.scale(1 + 1e-9, 1); // not a pure move: every dot is filled
                    paintVelle(p, 560, t, active, dotsOnly);
                }
                // A quarter pixel of rounding per dot, and the glows, which the painter
                // places by whole pixels under a move only, shift the centre a little;
                // a dot placed from the wrong corner of its drawing shifts it by pixels.
                const Ink a = ink(kept), b = ink(filled);
                EXPECT_NEAR(a.mass / b.mass, 1.0, 0.03);
                EXPECT_NEAR(a.x, b.x, 0.3);
                EXPECT_NEAR(a.y, b.y, 0.3);
                double apart = 0;
                for (int y = 0; y < kept.height(); ++y)
                    for (int x = 0; x < kept.width(); ++x)
                        apart += std::abs(qAlpha(kept.pixel(x, y)) - qAlpha(filled.pixel(x, y)));
                EXPECT_LT(apart / b.mass, 0.12);
            }
}

TEST_F(Scene, PhaseCarriesAcrossAPeriodChangeAndWaitsWhileHidden)
{
    QWidget window;
    AppTheme::dark(AppLook::darkroom).apply(&window);
    auto *scene = new VelleScene(false, 150, &window);
    window.resize(560, scene->sizeHint().height());
    scene->setGeometry(window.rect());
    window.show();
    EXPECT_EQ(scene->period(), std::chrono::milliseconds(5200));
    advance(2600);
    EXPECT_NEAR(scene->t(), 0.5, 0.005);
    scene->setActive(true);
    EXPECT_NEAR(scene->t(), 0.5, 0.005);
    EXPECT_EQ(scene->period(), std::chrono::milliseconds(1600));
    EXPECT_TRUE(scene->hubRunning());
    EXPECT_EQ(scene->hubPeriod(), std::chrono::milliseconds(1400));
    advance(400);
    EXPECT_NEAR(scene->t(), 0.75, 0.005);
    QApplication::processEvents();
    const QImage active = drawing(*scene);

    QImage idle(active.size(), QImage::Format_ARGB32);
    idle.fill(Qt::transparent);
    {
        QPainter p(&idle);
        paintVelle(p, 560, 0.75, false, {argb(AppPalette::darkroomDark.divider), argb(AppPalette::darkroomDark.accent)});
    }
    auto accentPixels = [](const QImage &img) {
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                n += near(img.pixelColor(x, y), argb(AppPalette::darkroomDark.accent), 40);
        return n;
    };
    EXPECT_GT(accentPixels(active), accentPixels(idle));

    // Hidden: no frames asked for, and the phase waits.
    window.hide();
    const double before = scene->t();
    const std::uint64_t frames = clock.framesSent();
    advance(1000);
    EXPECT_EQ(clock.frameRequests(), 0);
    EXPECT_EQ(clock.framesSent(), frames);
    EXPECT_DOUBLE_EQ(scene->t(), before);
    window.show();
    advance(400);
    EXPECT_NEAR(std::fmod(scene->t() - before + 1, 1.0), 0.25, 0.005);
}

// The scene keeps its still lines as a picture: a new theme or width shows in the next
// paint exactly as a scene made with them paints.
TEST_F(Scene, KeptLinesFollowTheThemeAndTheWidth)
{
    auto made = [](QWidget &window, int width) {
        auto *scene = new VelleScene(false, 150, &window);
        window.resize(width, scene->sizeHint().height());
        scene->setGeometry(window.rect());
        window.show();
        QApplication::processEvents();
        return scene;
    };
    QWidget window;
    AppTheme::dark(AppLook::darkroom).apply(&window);
    VelleScene *scene = made(window, 560);
    const QImage dark = drawing(*scene);

    AppTheme::light(AppLook::darkroom).apply(&window);
    QApplication::processEvents();
    QWidget light;
    AppTheme::light(AppLook::darkroom).apply(&light);
    const QImage shown = drawing(*scene);
    EXPECT_NE(shown, dark);
    EXPECT_EQ(shown, drawing(*made(light, 560)));

    window.resize(640, window.height());
    scene->setGeometry(window.rect());
    QApplication::processEvents();
    QWidget wide;
    AppTheme::light(AppLook::darkroom).apply(&wide);
    EXPECT_EQ(drawing(*scene), drawing(*made(wide, 640)));
}

// The top tile reaches above the drawing and shows. The destinations' tiles stand 8 px
// apart: each label stands clear of every tile and of the line arriving at its node.
TEST_F(Scene, NodesReachPastTheDrawingUnclippedAndLabelsClearTheTiles)
{
    for (const int width : {320, 560, 900}) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(width).arg(dark ? "dark" : "light").toStdString());
            QWidget window;
            (dark ? AppTheme::dark(AppLook::darkroom) : AppTheme::light(AppLook::darkroom)).apply(&window);
            auto *scene = new VelleScene(false, 150, &window);
            window.resize(width + 40, 220);
            scene->setGeometry(20, 20, width, scene->sizeHint().height());
            window.show();
            advance(100);
            QApplication::processEvents();
            const QImage img = grab(window);
            const QColor background = argb(AppColors::of(&window).background);
            const QRect drawing = scene->sceneRect().translated(scene->pos());

            const QRect tile = scene->tileRect(1).translated(scene->pos());
            EXPECT_EQ(tile.top(), drawing.top() - 1);
            int edge = 0;
            for (int x = tile.left() + 12; x < tile.right() - 12; ++x)
                edge += !near(img.pixelColor(x, tile.top()), background, 3);
            EXPECT_GT(edge, 5);

            EXPECT_EQ(sceneLabelProblems(img, scene, &window), QStringList());
            // No line runs through a label: a line's pixels are the divider colour, the
            // text's are the faint one; the label's box holds no run of line pixels.
            const QColor line = argb(AppColors::of(&window).divider);
            for (int i = 1; i < 4; ++i) {
                const QRect box = scene->labelRect(i).translated(scene->pos());
                for (int y = box.top(); y <= box.bottom(); ++y) {
                    int run = 0, longest = 0;
                    for (int x = box.left(); x <= box.right(); ++x) {
                        run = near(img.pixelColor(x, y), line, 6) && !near(line, background, 6) ? run + 1 : 0;
                        longest = std::max(longest, run);
                    }
                    EXPECT_LT(longest, 12) << VelleScene::labelText(i).toStdString() << " row " << y;
                }
            }
        }
    }
}

// The scene draws the nodes' labels itself: in each label's box its pixels are those a
// label view of the same text, style, colour and alignment draws there (no line or
// packet reaches the boxes at this phase), at the scene's sizes and in both themes. (At
// 320 wide a packet is always near the top label.)
TEST_F(Scene, LabelsLookAsLabelViewsDrawThem)
{
    for (const int width : {560, 900})
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(width).arg(dark ? "dark" : "light").toStdString());
            const AppTheme theme = dark ? AppTheme::dark(AppLook::darkroom) : AppTheme::light(AppLook::darkroom);
            QWidget window;
            theme.apply(&window);
            auto *scene = new VelleScene(false, 150, &window);
            window.resize(width + 40, 220);
            scene->setGeometry(20, 20, width, scene->sizeHint().height());
            window.show();
            QApplication::processEvents();
            QWidget plain;
            theme.apply(&plain);
            plain.resize(window.size());
            for (int i = 0; i < 4; ++i) {
                auto *label = new TextLabel(VelleScene::labelText(i), AppText::label.withSize(9).withWeight(500),
                                            &AppPalette::faint, &plain);
                label->setAlign(VelleScene::labelAlign(i));
                label->setGeometry(scene->labelRect(i).translated(scene->pos()));
            }
            plain.show();
            QApplication::processEvents();
            const QImage expected = grab(plain);
            const double w = scene->sceneRect().width(), h = scene->sceneRect().height();
            for (int i = 0; i < 4; ++i) {
                // A phase whose packets keep away from this label.
                const QRect box = scene->labelRect(i).translated(scene->pos()) & scene->geometry();
                auto clear = [&] {
                    const QList<QRect> boxes = velleDirtyBoxes(w, scene->t(), false, h);
                    return std::none_of(boxes.begin(), boxes.end(), [&](const QRect &b) {
                        return b.translated(scene->sceneRect().topLeft() + scene->pos()).intersects(box);
                    });
                };
                for (int step = 0; step < 400 && !clear(); ++step)
                    advance(16); // a frame each: the view shows the phase checked
                ASSERT_TRUE(clear()) << VelleScene::labelText(i).toStdString();
                QApplication::processEvents();
                const QImage shown = grab(window);
                int inked = 0, differ = 0, most = 0;
                for (int y = box.top(); y <= box.bottom(); ++y)
                    for (int x = box.left(); x <= box.right(); ++x) {
                        const QRgb a = shown.pixel(x, y), b = expected.pixel(x, y);
                        differ += a != b;
                        most = std::max({most, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                         std::abs(qBlue(a) - qBlue(b))});
                        inked += b != expected.pixel(box.left(), box.top());
                    }
                EXPECT_EQ(differ, 0) << VelleScene::labelText(i).toStdString() << " by up to " << most << " of "
                                     << inked;
                EXPECT_GT(inked, 20) << VelleScene::labelText(i).toStdString();
            }
        }
}

// Frame after frame the scene repaints only the packets' boxes, labels included where
// packets pass them: what the window holds then equals a whole redraw of it.
TEST_F(Scene, FramesRepaintedByBoxesEqualAWholeRedraw)
{
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "active" : "idle");
        QWidget window;
        AppTheme::dark(AppLook::darkroom).apply(&window);
        auto *scene = new VelleScene(active, 150, &window);
        window.resize(600, 200);
        scene->setGeometry(20, 20, 560, scene->sizeHint().height());
        window.show();
        QApplication::processEvents();
        int compared = 0, passingLabels = 0;
        for (int frame = 0; frame < 400; ++frame) {
            advance(16);
            QApplication::processEvents();
            const double w = scene->sceneRect().width(), h = scene->sceneRect().height();
            bool nearLabel = false;
            for (const QRect &box : velleDirtyBoxes(w, scene->t(), active, h))
                for (int i = 0; i < 4; ++i)
                    nearLabel = nearLabel || box.translated(scene->sceneRect().topLeft()).intersects(scene->labelRect(i));
            if (!nearLabel && frame % 25 != 0)
                continue;
            passingLabels += nearLabel;
            // What the screen holds (offscreen: the window's backing store as last painted).
            const QImage held = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
            const QImage whole = grab(window);
            ASSERT_EQ(held.size(), whole.size());
            ASSERT_TRUE(held == whole) << "frame " << frame << " at t " << scene->t();
            ++compared;
        }
        EXPECT_GT(passingLabels, 10);
        EXPECT_GT(compared, 20);
    }
}

// The scene is one view drawing what separate views drew before: its pixels equal
// those of a window holding the lines and packets as a view, labels as label views,
// tiles as tile views and the hub as a turning logo view, each where the scene puts
// it, at either speed, in both themes, at two widths and along the loop.
TEST_F(Scene, OneViewLooksAsTheViewsItReplaced)
{
    for (const int width : {560, 900})
        for (const bool dark : {false, true})
            for (const bool active : {false, true}) {
                SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(width).arg(dark ? "dark" : "light").arg(active).toStdString());
                const AppTheme theme = dark ? AppTheme::dark(AppLook::darkroom) : AppTheme::light(AppLook::darkroom);
                QWidget window, parts;
                theme.apply(&window);
                theme.apply(&parts);
                auto *scene = new VelleScene(active, 150, &window);
                window.resize(width + 40, 220);
                parts.resize(window.size());
                scene->setGeometry(20, 20, width, scene->sizeHint().height());
                window.show(); // placed once shown
                QApplication::processEvents();
                auto *drawing = new LinesAndPackets(scene, &parts);
                drawing->setGeometry(scene->sceneRect().translated(scene->pos()));
                for (int i = 0; i < 4; ++i) {
                    auto *label = new TextLabel(VelleScene::labelText(i), AppText::label.withSize(9).withWeight(500),
                                                &AppPalette::faint, &parts);
                    label->setAlign(VelleScene::labelAlign(i));
                    label->setGeometry(scene->labelRect(i).translated(scene->pos()));
                }
                const AppIcon icons[] = {AppIcons::sdCard, AppIcons::deviceHdd, AppIcons::hddStack, AppIcons::cloud};
                for (int i = 0; i < 4; ++i)
                    (new IconTile(icons[i], &AppPalette::muted, 40, &parts))
                        ->setGeometry(scene->tileRect(i).translated(scene->pos()));
                auto *hub = new AppLogo(52, std::nullopt, std::nullopt, true, active, &parts);
                hub->setGeometry(scene->hubRect().translated(scene->pos()));
                parts.show();
                int differing = 0;
                for (const int step : {0, 128, 704, 1216, 2336}) { // whole frames: both show the same time
                    advance(step);
                    QApplication::processEvents();
                    const QImage a = grab(window), b = grab(parts);
                    ASSERT_EQ(a.size(), b.size());
                    QRect where;
                    int most = 0;
                    differing = 0;
                    for (int y = 0; y < a.height(); ++y)
                        for (int x = 0; x < a.width(); ++x) {
                            const QRgb u = a.pixel(x, y), v = b.pixel(x, y);
                            if (u == v)
                                continue;
                            ++differing;
                            where |= QRect(x, y, 1, 1);
                            most = std::max({most, std::abs(qRed(u) - qRed(v)), std::abs(qGreen(u) - qGreen(v)),
                                             std::abs(qBlue(u) - qBlue(v))});
                        }
                    EXPECT_EQ(differing, 0) << "after " << step << " ms, t " << scene->paintedT() << ", by up to " << most
                                            << " in " << where.x() << "," << where.y() << " " << where.width() << "x"
                                            << where.height();
                }
            }
}

// A frame asks for a few small boxes: the packets' and the hub's parts, never the
// whole scene, and no other view of the window is painted for it. Over the Home
// glows the scene paints them itself and what the window holds after each frame is
// a whole redraw of it; without them (the Activity tab's empty state) as well.
TEST_F(Scene, FramesAskForSmallBoxesAndMatchAWholeRedraw)
{
    for (const bool glows : {false, true})
        for (const bool active : {false, true}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(glows ? "over glows" : "plain").arg(active ? "active" : "idle").toStdString());
            QWidget window;
            AppTheme::dark(AppLook::darkroom).apply(&window);
            window.resize(600, 220);
            Aurora *aurora = nullptr;
            QWidget *holder = &window;
            if (glows) {
                aurora = new Aurora({QColor(240, 160, 40), QColor(60, 90, 220)}, 0.3, &window);
                aurora->setBackdrop(argb(AppColors::of(&window).background));
                aurora->setGeometry(window.rect());
                // As on Home: the page lies in the glows' view, which repaints it with each step.
                holder = new QWidget(aurora);
                holder->setGeometry(aurora->rect());
                BackgroundSource::set(holder, aurora);
            }
            auto *scene = new VelleScene(active, 150, holder);
            scene->setGeometry(20, 20, 560, scene->sizeHint().height());
            window.show();
            QApplication::processEvents();
            EXPECT_EQ(scene->testAttribute(Qt::WA_OpaquePaintEvent), glows);
            EXPECT_TRUE(scene->findChildren<QWidget *>().isEmpty());
            PaintLog log;
            log.view = scene;
            qApp->installEventFilter(&log);
            const int sceneArea = scene->width() * scene->height();
            int frames = 0, hubFrames = 0, largest = 0, compared = 0;
            for (int frame = 0; frame < 240; ++frame) {
                log.paints.clear();
                log.others = 0;
                const std::uint64_t renders = aurora ? aurora->renders() : 0;
                advance(16);
                QApplication::processEvents();
                if (aurora && aurora->renders() != renders)
                    continue; // a step of the glows repaints the screen
                for (const QRegion &region : log.paints) {
                    int area = 0;
                    for (const QRect &r : region)
                        area += r.width() * r.height();
                    largest = std::max(largest, area);
                    hubFrames += region.intersects(scene->hubRect());
                }
                frames += !log.paints.isEmpty();
                if (glows) // over the glows the scene is opaque: nothing beneath is repainted
                    EXPECT_EQ(log.others, 0) << "frame " << frame;
                if (frame % 20 == 0) {
                    const QImage held =
                        window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
                    const QImage whole = grab(window);
                    QRect where;
                    for (int y = 0; y < held.height(); ++y)
                        for (int x = 0; x < held.width(); ++x)
                            if (held.pixel(x, y) != whole.pixel(x, y))
                                where |= QRect(x, y, 1, 1);
                    ASSERT_TRUE(where.isEmpty()) << "frame " << frame << " at t " << scene->paintedT() << ": "
                                                 << where.x() << "," << where.y() << " " << where.width() << "x"
                                                 << where.height();
                    ++compared;
                }
            }
            qApp->removeEventFilter(&log);
            EXPECT_GT(frames, 100);
            EXPECT_GT(hubFrames, 5);
            EXPECT_LT(largest, sceneArea / 3);
            EXPECT_GE(compared, 6);
        }
}

// The scene is one view for assistive technology too: named for what it shows, it
// holds its four nodes, each named by its label and lying over its tile and label.
TEST_F(Scene, NodesReachAssistiveTechnology)
{
    QWidget window;
    auto *scene = new VelleScene(false, 150, &window);
    window.resize(600, 200);
    scene->setGeometry(20, 20, 560, scene->sizeHint().height());
    window.show();
    QApplication::processEvents();
    QAccessibleInterface *ai = QAccessible::queryAccessibleInterface(scene);
    ASSERT_TRUE(ai);
    const QString name = ai->text(QAccessible::Name);
    ASSERT_EQ(ai->childCount(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(VelleScene::labelText(i).toStdString());
        EXPECT_TRUE(name.contains(VelleScene::labelText(i))) << name.toStdString();
        QAccessibleInterface *node = ai->child(i);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->text(QAccessible::Name), VelleScene::labelText(i));
        EXPECT_EQ(node->parent(), ai);
        EXPECT_EQ(ai->indexOfChild(node), i);
        const QRect tile(scene->mapToGlobal(scene->tileRect(i).topLeft()), scene->tileRect(i).size());
        const QRect label(scene->mapToGlobal(scene->labelRect(i).topLeft()), scene->labelRect(i).size());
        EXPECT_TRUE(node->rect().contains(tile));
        EXPECT_TRUE(node->rect().contains(label));
        EXPECT_EQ(ai->childAt(tile.center().x(), tile.center().y()), node);
    }
}

// A view that paints the glows under itself and is opaque over them is repainted with
// each step of the glows, even when it does not move (Qt takes it to cover what lies
// beneath and would leave the last step's glows in its box).
TEST_F(Scene, StillOpaqueViewsOverTheGlowsFollowTheirSteps)
{
    QWidget window;
    AppTheme::dark(AppLook::darkroom).apply(&window);
    window.resize(600, 220);
    auto *aurora = new Aurora({QColor(240, 160, 40), QColor(60, 90, 220)}, 0.3, &window);
    aurora->setBackdrop(argb(AppColors::of(&window).background));
    aurora->setGeometry(window.rect());
    auto *holder = new QWidget(aurora);
    holder->setGeometry(aurora->rect());
    BackgroundSource::set(holder, aurora);
    auto *logo = new AppLogo(160, std::nullopt, std::nullopt, false, false, holder);
    logo->setOpaqueOverBackground(true);
    logo->setGeometry(200, 20, 160, 160);
    window.show();
    QApplication::processEvents();
    const std::uint64_t renders = aurora->renders();
    for (int frame = 0; frame < 60; ++frame) {
        advance(16);
        QApplication::processEvents();
    }
    ASSERT_GT(aurora->renders(), renders + 2); // the glows moved
    const QImage held = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage whole = grab(window);
    QRect where;
    for (int y = 0; y < held.height(); ++y)
        for (int x = 0; x < held.width(); ++x)
            if (held.pixel(x, y) != whole.pixel(x, y))
                where |= QRect(x, y, 1, 1);
    EXPECT_TRUE(where.isEmpty()) << where.x() << "," << where.y() << " " << where.width() << "x" << where.height();
}
