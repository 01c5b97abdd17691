#include "app/ui/widgets/logo.h"

#include "app/ui/widgets/background_source.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace mv {

using std::chrono::milliseconds;

namespace {

// The mark's parts in design units, each drawn from the top-left corner of a box of
// side `s`. The frame, the hill and the waves never overlap the sun or each other, so
// they may be drawn in any order.
void beginMark(QPainter &p, const QRectF &box, double s)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    p.scale(s / 1024.0, s / 1024.0);
}

void paintStill(QPainter &p, const QColor &color)
{
    p.setPen(QPen(color, 62, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(QPointF(170, 460), QPointF(550, 840)), 102, 102);
    p.setPen(QPen(color, 52, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF hill[] = {{228, 762}, {352, 638}, {470, 756}};
    p.drawPolyline(hill, 3);
}

void paintSunOfRadius(QPainter &p, const QColor &color, double r)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(292, 577), r, r);
}

void paintSun(QPainter &p, const QColor &color, std::optional<double> t)
{
    paintSunOfRadius(p, color, motion::logoSunRadius(t));
}

// Steps of the pose: 16ths of a device pixel for the sun's edge, 256ths of full
// strength for the waves (the steps a painter blends an image's opacity in).
constexpr double kSunSteps = 16, kWaveSteps = 256;

constexpr double kWaveRadii[] = {120, 232, 344};

void paintWave(QPainter &p, int i, const QColor &color)
{
    const auto &radii = kWaveRadii;
    p.setPen(QPen(color, 56, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const double rr = radii[i];
    QPainterPath arc;
    const QRectF circle(550 - rr, 460 - rr, 2 * rr, 2 * rr);
    // From straight up, a quarter turn clockwise (Qt counts angles anticlockwise).
    arc.arcMoveTo(circle, 90);
    arc.arcTo(circle, 90, -90);
    p.drawPath(arc);
}

// The boxes the parts draw in, in design units: each wave's quarter circle about
// (550, 460) with its 56-wide round ends; the sun at (292, 577) at its largest; the
// frame and the hill with their strokes' half widths.
QRectF waveBox(int i)
{
    const double rr = kWaveRadii[i];
    return {QPointF(550 - 28, 460 - rr - 28), QPointF(550 + rr + 28, 460 + 28)};
}

QRectF sunBox()
{
    const double sun = motion::logoSunRadius(0.5) + 1;
    return {QPointF(292 - sun, 577 - sun), QPointF(292 + sun, 577 + sun)};
}

QRectF stillBox()
{
    return {QPointF(170 - 31, 460 - 31), QPointF(550 + 31, 840 + 31)};
}

// A design box in a view whose mark is `side` wide, with a pixel to spare for the
// antialiased edge.
QRect viewBox(const QRectF &design, double side)
{
    const double k = side / 1024.0;
    return QRectF(design.topLeft() * k, design.bottomRight() * k).toAlignedRect().adjusted(-1, -1, 1, 1);
}

} // namespace

void paintLogo(QPainter &p, const QRectF &box, const QColor &color, const QColor &accent, std::optional<double> t)
{
    const double s = std::min(box.width(), box.height());
    if (!(s > 0))
        return;
    p.save();
    beginMark(p, box, s);
    paintStill(p, color);
    paintSun(p, color, t);
    for (int i = 0; i < 3; ++i) {
        QColor c = accent;
        c.setAlphaF(motion::logoWaveAlpha(i, t));
        paintWave(p, i, c);
    }
    p.restore();
}

void paintAppIcon(QPainter &p, double side)
{
    if (!(side > 0))
        return;
    const AppPalette &palette = AppPalette::darkroomDark;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(argb(palette.raised));
    // The tile fills 7/8 of the square, as the theme's other application icons do.
    const double margin = side / 16.0;
    const QRectF tile(margin, margin, side - 2 * margin, side - 2 * margin);
    p.drawRoundedRect(tile, tile.width() * 0.22, tile.width() * 0.22);
    // The mark's strokes span 139..922 of its 1024 design units across and 88..871
    // down: they are centred on the tile and fill four fifths of it.
    const double mark = tile.width() * 0.8 * 1024.0 / 783.0;
    const QRectF box(tile.center().x() - mark * 530.5 / 1024.0, tile.center().y() - mark * 479.5 / 1024.0, mark, mark);
    paintLogo(p, box, argb(palette.text), argb(palette.accent), std::nullopt);
    p.restore();
}

QImage appIconImage(int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintAppIcon(p, side);
    p.end();
    return image;
}

AppLogo::AppLogo(double size, std::optional<Argb> color, std::optional<Argb> accentColor, bool animate, bool fast,
                 QWidget *parent)
    : PaintedView(parent), m_size(std::isfinite(size) && size > 0 ? size : 32), m_color(color), m_accent(accentColor),
      m_animate(animate), m_fast(fast), m_loop(milliseconds(fast ? 1400 : 3600)), m_frames(this, [this](std::int64_t) {
          // Paint only when the drawing changes, and only the parts that move: the sun's
          // pulse spans half a pixel on a small logo, and each wave rests for half a turn.
          const QRegion changed = changedParts(m_paintedPose, poseAt(t()));
          if (!changed.isEmpty())
              update(changed);
      })
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize AppLogo::sizeHint() const
{
    const int s = static_cast<int>(std::ceil(m_size));
    return {s, s};
}

std::optional<double> AppLogo::t() const
{
    if (!m_animate)
        return std::nullopt;
    return m_loop.value(now());
}

void AppLogo::setAnimate(bool on)
{
    if (on == m_animate)
        return;
    m_animate = on;
    if (!on)
        m_loop.reset(); // back to 0, the rest pose
    sync();
    update();
}

void AppLogo::setFast(bool on)
{
    if (on == m_fast)
        return;
    m_fast = on;
    // Keeps the current value and carries on from it at the new speed.
    m_loop.setPeriod(milliseconds(on ? 1400 : 3600), now());
}

void AppLogo::setColors(std::optional<Argb> color, std::optional<Argb> accentColor)
{
    m_color = color;
    m_accent = accentColor;
    update();
}

void AppLogo::setOpaqueOverBackground(bool on)
{
    m_overBackground = on;
    if (!on)
        setAttribute(Qt::WA_OpaquePaintEvent, false);
    update();
}

void AppLogo::setOpaqueGround(Argb AppPalette::*ground)
{
    m_ground = ground;
    setAttribute(Qt::WA_OpaquePaintEvent, ground != nullptr);
    update();
}

QRect AppLogo::movingRect() const
{
    return LogoMark::movingRect(std::min(width(), height())) & rect();
}

QRegion AppLogo::changedParts(const Pose &from, const Pose &to) const
{
    return LogoMark::changedParts(from, to, std::min(width(), height())) & rect();
}

AppLogo::Pose AppLogo::poseAt(std::optional<double> t) const
{
    return LogoMark::poseAt(t, std::min(width(), height()), devicePixelRatioF());
}

// ---- LogoMark ----

QRect LogoMark::movingRect(double s)
{
    if (!(s > 0))
        return {};
    return viewBox(waveBox(2), s) | viewBox(sunBox(), s);
}

QRegion LogoMark::changedParts(const Pose &from, const Pose &to, double s)
{
    if (!(s > 0) || from == to)
        return {};
    QRegion out;
    if (from.sun != to.sun)
        out += viewBox(sunBox(), s);
    for (int i = 0; i < 3; ++i)
        if (from.waves[static_cast<std::size_t>(i)] != to.waves[static_cast<std::size_t>(i)])
            out += viewBox(waveBox(i), s);
    return out;
}

namespace {
double unitsToDevice(double side, double dpr)
{
    return side > 0 ? side / 1024.0 * dpr : 0.0; // device pixels per design unit
}
} // namespace

LogoMark::Pose LogoMark::poseAt(std::optional<double> t, double side, double dpr)
{
    Pose pose;
    pose.sun = static_cast<int>(std::lround(motion::logoSunRadius(t) * unitsToDevice(side, dpr) * kSunSteps));
    for (int i = 0; i < 3; ++i)
        pose.waves[static_cast<std::size_t>(i)] = static_cast<int>(std::lround(motion::logoWaveAlpha(i, t) * kWaveSteps));
    return pose;
}

void LogoMark::paint(QPainter &p, double s, double dpr, const QColor &color, const QColor &accent, const Pose &pose,
                     const QRect &reach)
{
    if (!(s > 0))
        return;
    // Stroking the wide rounded lines is most of a frame and only the sun's size and the
    // waves' strength move: the still strokes and each wave are drawn once, at full
    // strength, and blended at the wave's strength on each frame.
    const QSize px = (QSizeF(s, s) * dpr).toSize();
    if (m_still.size() != px || m_stillDpr != dpr || m_stillColor != color || m_stillAccent != accent) {
        auto layer = [&](auto paint) {
            QImage img(px, QImage::Format_ARGB32_Premultiplied);
            img.setDevicePixelRatio(dpr);
            img.fill(Qt::transparent);
            QPainter q(&img);
            beginMark(q, QRectF(0, 0, s, s), s);
            paint(q);
            return img;
        };
        m_still = layer([&](QPainter &q) { paintStill(q, color); });
        for (int i = 0; i < 3; ++i)
            m_waves[static_cast<std::size_t>(i)] = layer([&](QPainter &q) {
                // The wave's strength replaces the accent's own alpha, as in paintLogo.
                QColor full = accent;
                full.setAlphaF(1);
                paintWave(q, i, full);
            });
        m_stillDpr = dpr;
        m_stillColor = color;
        m_stillAccent = accent;
    }
    // Each layer only where it draws and the paint reaches: a frame of one wave blends
    // that wave's box, not the whole mark four times over.
    auto layer = [&](const QImage &img, const QRect &box) {
        const QRect r = box & reach & QRect(QPoint(0, 0), (QSizeF(px) / dpr).toSize());
        if (!r.isEmpty())
            p.drawImage(QRectF(r), img, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr));
    };
    layer(m_still, viewBox(stillBox(), s));
    const double opacity = p.opacity();
    for (int i = 0; i < 3; ++i) {
        p.setOpacity(opacity * pose.waves[static_cast<std::size_t>(i)] / kWaveSteps);
        layer(m_waves[static_cast<std::size_t>(i)], viewBox(waveBox(i), s));
    }
    p.setOpacity(opacity);
    if (!viewBox(sunBox(), s).intersects(reach))
        return;
    p.save();
    beginMark(p, QRectF(0, 0, s, s), s);
    paintSunOfRadius(p, color, pose.sun / (kSunSteps * unitsToDevice(s, dpr)));
    p.restore();
}

void AppLogo::sync()
{
    if (m_animate && isVisible()) {
        m_loop.start(now());
        m_frames.start();
    } else {
        if (m_loop.running())
            m_loop.stop(now());
        m_frames.stop();
    }
}

void AppLogo::showEvent(QShowEvent *)
{
    sync();
}

void AppLogo::hideEvent(QHideEvent *)
{
    m_loop.stop(now());
    m_frames.stop();
}

void AppLogo::paintEvent(QPaintEvent *e)
{
    const AppPalette &c = colors();
    QPainter p(this);
    if (m_ground) // the pixels the view beneath gives this box
        p.fillRect(rect(), argb(c.*m_ground));
    if (m_overBackground) {
        if (BackgroundSource *under = opaqueOverBackground(this))
            under->paintUnder(p, this, e->region());
    }
    // Every part that moved since the last paint is in the region (the frames ask for
    // them); a paint for another reason that misses some asks for them again.
    const Pose pose = poseAt(t());
    const QRegion region = e->region();
    if (const QRegion missed = changedParts(m_paintedPose, pose) - region; !missed.isEmpty() && m_paintedPose.sun >= 0)
        update(missed);
    m_paintedPose = pose;
    const QColor color = argb(m_color.value_or(c.muted)), accent = argb(m_accent.value_or(c.accent));
    m_mark.paint(p, std::min(width(), height()), devicePixelRatioF(), color, accent, m_paintedPose,
                 region.boundingRect());
}

} // namespace mv
