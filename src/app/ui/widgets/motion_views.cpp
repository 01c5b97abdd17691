#include "app/ui/widgets/motion_views.h"

#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/glow_raster.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace mv {

using std::chrono::milliseconds;

// ---- TransformEffect ----

TransformEffect::TransformEffect(QObject *parent) : QGraphicsEffect(parent)
{
    setEnabled(false);
}

namespace {
// Qt counts a view that paints itself opaque as covering what lies under it, also
// inside a view drawn through an effect, and repaints its place only when the view
// itself changes. Through the effect it is drawn only as part of the whole, so a
// page popped from above it, or a fade that drew nothing, would leave the old pixels
// in its place: each such view is marked for repaint while the effect draws and once
// it ends.
void repaintOpaqueViews(const QObject *source)
{
    const auto *view = qobject_cast<const QWidget *>(source);
    if (!view || !view->isVisible())
        return;
    for (QWidget *w : view->findChildren<QWidget *>())
        if ((w->testAttribute(Qt::WA_OpaquePaintEvent) || w->autoFillBackground()) && w->isVisible())
            w->update();
}
} // namespace

void TransformEffect::set(double opacity, QPointF shift, double sx, double sy, double anchorY)
{
    const bool wasEnabled = isEnabled();
    // The drawing may reach past the view: repaint where it was before it moves.
    if (wasEnabled)
        update();
    auto finite = [](double v, double d) { return std::isfinite(v) ? v : d; };
    m_opacity = std::clamp(finite(opacity, 1), 0.0, 1.0);
    m_shift = QPointF(finite(shift.x(), 0), finite(shift.y(), 0));
    m_sx = std::max(0.0, finite(sx, 1));
    m_sy = std::max(0.0, finite(sy, 1));
    m_anchorY = anchorY;
    const bool identity = m_opacity >= 1.0 && m_shift.isNull() && m_sx == 1.0 && m_sy == 1.0;
    if (isEnabled() == identity)
        setEnabled(!identity);
    else
        update();
    if (wasEnabled || isEnabled())
        repaintOpaqueViews(parent());
}

QRectF TransformEffect::boundingRectFor(const QRectF &r) const
{
    const double w = r.width() * std::max(1.0, m_sx), h = r.height() * std::max(1.0, m_sy);
    QRectF out(r.center().x() - w / 2, r.center().y() - h / 2, w, h);
    // One pixel more along a move, where a fractional one blends into the next; none
    // across it, so a sideways move repaints no row below the view.
    out = out.united(r.translated(m_shift).adjusted(0, 0, m_shift.x() != 0 ? 1 : 0, m_shift.y() != 0 ? 1 : 0));
    return out.united(r);
}

namespace {
// a·x + b·y per channel of two premultiplied pixels, with a + b = 256.
inline quint32 mix256(quint32 x, quint32 a, quint32 y, quint32 b)
{
    quint32 rb = (x & 0xFF00FF) * a + (y & 0xFF00FF) * b;
    rb = (rb >> 8) & 0xFF00FF;
    quint32 ag = ((x >> 8) & 0xFF00FF) * a + ((y >> 8) & 0xFF00FF) * b;
    ag &= 0xFF00FF00;
    return ag | rb;
}

// `img` moved right and down by `frac` (each 0..1) device pixels, resampled between
// whole-pixel neighbours in premultiplied colour. Qt's raster engine places an image
// under a pure translation on whole pixels, which makes slow moves step.
QImage subPixelShifted(const QImage &img, QPointF frac)
{
    QImage cur = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (const bool across : {true, false}) {
        const double f = across ? frac.x() : frac.y();
        if (f <= 1e-3)
            continue;
        // Weights of the pixel before and of the pixel here.
        const quint32 a = static_cast<quint32>(std::clamp<long>(std::lround(f * 256), 0, 256)), b = 256 - a;
        const int w = cur.width(), h = cur.height();
        QImage out(w + (across ? 1 : 0), h + (across ? 0 : 1), QImage::Format_ARGB32_Premultiplied);
        out.setDevicePixelRatio(cur.devicePixelRatio());
        for (int y = 0; y < out.height(); ++y) {
            auto *dst = reinterpret_cast<quint32 *>(out.scanLine(y));
            const auto *here = y < h ? reinterpret_cast<const quint32 *>(cur.constScanLine(y)) : nullptr;
            if (across) {
                quint32 before = 0;
                for (int x = 0; x < w; ++x) {
                    dst[x] = mix256(before, a, here[x], b);
                    before = here[x];
                }
                dst[w] = mix256(before, a, 0, b);
            } else {
                const auto *above = y > 0 ? reinterpret_cast<const quint32 *>(cur.constScanLine(y - 1)) : nullptr;
                for (int x = 0; x < w; ++x)
                    dst[x] = mix256(above ? above[x] : 0u, a, here ? here[x] : 0u, b);
            }
        }
        cur = std::move(out);
    }
    return cur;
}
} // namespace

void TransformEffect::draw(QPainter *painter)
{
    if (m_opacity <= 0)
        return;
    QPoint offset;
    const QPixmap pm = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
    if (pm.isNull())
        return;
    const QRectF src = sourceBoundingRect(Qt::LogicalCoordinates);
    painter->save();
    painter->setOpacity(painter->opacity() * m_opacity);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_sx == 1.0 && m_sy == 1.0) {
        // A pure move: whole device pixels by the painter, the rest by resampling.
        const double dpr = pm.devicePixelRatio();
        const QPointF dev = m_shift * dpr;
        const QPointF whole(std::floor(dev.x()), std::floor(dev.y()));
        const QPointF frac = dev - whole;
        painter->translate(whole / dpr);
        if (frac.x() > 1e-3 || frac.y() > 1e-3)
            painter->drawImage(offset, subPixelShifted(pm.toImage(), frac));
        else
            painter->drawPixmap(offset, pm);
        painter->restore();
        return;
    }
    const QPointF anchor(src.center().x(), src.top() + src.height() * m_anchorY);
    painter->translate(m_shift);
    painter->translate(anchor);
    painter->scale(m_sx, m_sy);
    painter->translate(-anchor);
    painter->drawPixmap(offset, pm);
    painter->restore();
}

// ---- Wrapper ----

QSize layoutMinimum(const QWidget *w)
{
    if (!w)
        return {0, 0};
    const QSize hint = w->sizeHint(), minHint = w->minimumSizeHint(), set = w->minimumSize();
    const QSizePolicy sp = w->sizePolicy();
    auto pick = [](int setValue, QSizePolicy::Policy policy, int minValue, int hintValue) {
        if (setValue > 0)
            return setValue;
        if (policy == QSizePolicy::Ignored)
            return 0;
        if ((policy & QSizePolicy::ShrinkFlag) && minValue >= 0)
            return minValue;
        return std::max(hintValue, 0);
    };
    return {pick(set.width(), sp.horizontalPolicy(), minHint.width(), hint.width()),
            pick(set.height(), sp.verticalPolicy(), minHint.height(), hint.height())};
}

Wrapper::Wrapper(QWidget *child, QWidget *parent) : PaintedView(parent), m_child(child), m_stage(new QWidget(this))
{
    m_stage->installEventFilter(this);
    if (m_child) {
        m_child->setParent(m_stage);
        m_child->show();
        setSizePolicy(m_child->sizePolicy());
    }
}

QSize Wrapper::sizeHint() const
{
    const QSize c = m_child ? m_child->sizeHint().expandedTo(QSize(0, 0)) : QSize(0, 0);
    return c.grownBy(m_margins);
}

QSize Wrapper::minimumSizeHint() const
{
    return layoutMinimum(m_child).grownBy(m_margins);
}

bool Wrapper::hasHeightForWidth() const
{
    return m_child && m_child->hasHeightForWidth();
}

int Wrapper::heightForWidth(int w) const
{
    if (!m_child)
        return m_margins.top() + m_margins.bottom();
    return m_child->heightForWidth(w - m_margins.left() - m_margins.right()) + m_margins.top() + m_margins.bottom();
}

QPointF Wrapper::drawnShift() const
{
    return m_stageEffect && m_stageEffect->isEnabled() ? m_stageEffect->shift() : QPointF();
}

void Wrapper::setMargins(QMargins m)
{
    m_margins = m;
    updateGeometry();
    placeChild();
}

TransformEffect *Wrapper::stageEffect()
{
    if (!m_stageEffect) {
        m_stageEffect = new TransformEffect(m_stage);
        m_stage->setGraphicsEffect(m_stageEffect);
    }
    return m_stageEffect;
}

double Wrapper::drawnStep(double offset) const
{
    // Kept to a quarter of a device pixel, like the scene's packets: still smooth, and a
    // slow idle move (3 px over 800 ms) then redraws on one frame in four, not on all.
    const double dpr = std::max(1.0, devicePixelRatioF()), step = 1.0 / (4 * dpr);
    return std::isfinite(offset) ? std::round(offset / step) * step : 0.0;
}

void Wrapper::setChildShift(QPointF shift)
{
    TransformEffect *e = stageEffect();
    if (shift != e->shift())
        e->set(1, shift, 1, 1);
}

void Wrapper::setOpaqueOverBackground(bool on)
{
    m_overBackground = on;
    if (!on)
        setAttribute(Qt::WA_OpaquePaintEvent, false);
    update();
}

void Wrapper::resizeEvent(QResizeEvent *)
{
    placeChild();
}

void Wrapper::paintEvent(QPaintEvent *e)
{
    if (!m_overBackground)
        return;
    if (BackgroundSource *under = opaqueOverBackground(this)) {
        QPainter p(this);
        under->paintUnder(p, this, e->region());
    }
}

bool Wrapper::eventFilter(QObject *watched, QEvent *event)
{
    // The child's new hints reach the stage; the layout around the wrapper must hear of them.
    if (watched == m_stage && event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        placeChild();
    }
    return PaintedView::eventFilter(watched, event);
}

void Wrapper::placeChild()
{
    const QRect r = rect().marginsRemoved(m_margins);
    m_stage->setGeometry(r);
    if (m_child)
        m_child->setGeometry(QRect(QPoint(0, 0), r.size()));
}

// ---- Reveal ----

Reveal::Reveal(QWidget *child, QVariant token, milliseconds duration, double offset, milliseconds delay, QWidget *parent)
    : Wrapper(child, parent), m_token(std::move(token)), m_duration(duration), m_delay(delay),
      m_offset(std::isfinite(offset) ? offset : 0), m_effect(new RevealEffect(this)),
      m_frames(this, [this](std::int64_t now) { onFrame(now); })
{
    setGraphicsEffect(m_effect);
    // Until the first show the view waits, invisible and low.
    m_effect->setProgress(0, m_offset);
}

Reveal::~Reveal()
{
    if (m_delayTimer)
        m_delayTimer->cancel();
}

void Reveal::setToken(const QVariant &token)
{
    if (token == m_token)
        return;
    m_token = token;
    if (m_playedOnce)
        play();
}

double Reveal::progress() const
{
    switch (m_state) {
    case State::idle:
    case State::waiting: return 0;
    case State::done: return 1;
    case State::running: break;
    }
    const double t = m_duration.count() > 0 ? double(now() - m_startedAt) / double(m_duration.count()) : 1.0;
    return motion::ease(motion::Curve::easeOutQuart, t);
}

void Reveal::showEvent(QShowEvent *)
{
    if (!m_playedOnce) {
        m_playedOnce = true;
        play();
    } else if (m_state == State::waiting && !m_delayTimer) {
        // The delay ran out while hidden (a quick tab switch): play it now, delay and all.
        play();
    } else if (m_state == State::running) {
        m_frames.start();
    }
}

void Reveal::hideEvent(QHideEvent *)
{
    m_frames.stop();
}

void Reveal::play()
{
    if (m_delayTimer)
        m_delayTimer->cancel();
    m_delayTimer.reset();
    m_frames.stop();
    m_state = State::idle;
    applyProgress();
    if (m_delay.count() <= 0) {
        run();
        return;
    }
    m_state = State::waiting;
    m_delayTimer = UiClock::current().singleShot(m_delay, this, [this] {
        m_delayTimer.reset();
        if (isVisible())
            run();
    });
}

void Reveal::run()
{
    m_state = State::running;
    m_startedAt = now();
    m_frames.start();
    applyProgress();
}

void Reveal::onFrame(std::int64_t now)
{
    if (m_state == State::running && now - m_startedAt >= m_duration.count()) {
        m_state = State::done;
        m_frames.stop();
    }
    applyProgress();
}

void Reveal::applyProgress()
{
    m_effect->setProgress(progress(), m_offset);
}

QList<Reveal *> Stagger::list(const QList<QWidget *> &children, const QVariant &token)
{
    QList<Reveal *> out;
    for (int i = 0; i < children.size(); ++i) {
        auto *r = new Reveal(children[i], token, milliseconds(240), 8, delay(i));
        if (children[i] && !children[i]->objectName().isEmpty())
            r->setObjectName(children[i]->objectName());
        out << r;
    }
    return out;
}

// ---- Appear ----

Appear::Appear(QWidget *parent) : PaintedView(parent), m_frames(this, [this](std::int64_t now) { onFrame(now); }) {}

Appear::Slot Appear::holderFor(QWidget *child)
{
    Slot slot;
    if (!child)
        return slot;
    slot.holder = new QWidget(this);
    slot.holder->installEventFilter(this);
    child->setParent(slot.holder);
    child->move(0, 0);
    child->show();
    slot.effect = new TransformEffect(slot.holder);
    slot.holder->setGraphicsEffect(slot.effect);
    slot.holder->show();
    return slot;
}

void Appear::setChild(QWidget *child)
{
    if (child == m_current)
        return;
    if (m_out.holder)
        m_out.holder->deleteLater();
    m_out = m_in;
    m_current = child;
    m_in = holderFor(child);
    m_t.set(0);
    m_t.animateTo(1, now());
    m_frames.start();
    onFrame(now());
}

namespace {
QSize hintOf(const QWidget *w)
{
    return w ? w->sizeHint().expandedTo(w->minimumSize()).expandedTo(QSize(0, 0)) : QSize(0, 0);
}
} // namespace

QSize Appear::heightScaled(double inF, double outF, bool minimum) const
{
    // The box follows the growing and shrinking heights; the width is the wider child's.
    QWidget *in = m_in.holder ? m_current.data() : nullptr;
    QWidget *out = m_out.holder ? m_out.holder->findChild<QWidget *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    const QSize a = hintOf(in), b = hintOf(out);
    const int w = minimum ? std::max(layoutMinimum(in).width(), layoutMinimum(out).width())
                          : std::max(a.width(), b.width());
    return QSize(w, static_cast<int>(std::ceil(std::max(a.height() * inF, b.height() * outF))));
}

QSize Appear::sizeHint() const
{
    const double t = m_t.value(now());
    return heightScaled(motion::ease(motion::Curve::easeOutQuart, t), 1 - motion::ease(motion::Curve::easeIn, t), false);
}

QSize Appear::minimumSizeHint() const
{
    // Never squeezed below the height it shows now.
    const double t = m_t.value(now());
    return heightScaled(motion::ease(motion::Curve::easeOutQuart, t), 1 - motion::ease(motion::Curve::easeIn, t), true);
}

void Appear::resizeEvent(QResizeEvent *)
{
    layoutChildren();
}

bool Appear::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest && (watched == m_in.holder || watched == m_out.holder)) {
        updateGeometry();
        layoutChildren();
    }
    return PaintedView::eventFilter(watched, event);
}

void Appear::layoutChildren()
{
    for (const Slot *slot : {&m_in, &m_out}) {
        if (!slot->holder)
            continue;
        QWidget *child = slot->holder->findChild<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        const QSize s = hintOf(child);
        const int w = std::min(s.width(), width());
        // Centred, both over each other; the growth is anchored at the bottom edge.
        slot->holder->setGeometry((width() - w) / 2, (height() - s.height()) / 2, w, s.height());
        if (child)
            child->setGeometry(0, 0, w, s.height());
    }
}

void Appear::onFrame(std::int64_t now)
{
    const double t = m_t.value(now);
    const double inF = motion::ease(motion::Curve::easeOutQuart, t);
    const double outF = 1 - motion::ease(motion::Curve::easeIn, t);
    if (m_in.holder)
        m_in.effect->set(inF, {}, 1, inF, 1.0);
    if (m_out.holder)
        m_out.effect->set(outF, {}, 1, outF, 1.0);
    if (!m_t.running(now)) {
        m_frames.stop();
        if (m_out.holder)
            m_out.holder->deleteLater();
        m_out = {};
    }
    updateGeometry();
    layoutChildren();
}

// ---- CountUp ----

CountUp::CountUp(const QString &text, TextStyle style, QWidget *parent)
    : PaintedView(parent), m_style(std::move(style)), m_frames(this, [this](std::int64_t now) { onFrame(now); })
{
    setText(text);
}

void CountUp::setText(const QString &text)
{
    const bool first = m_text.isNull();
    if (!first && text == m_text)
        return;
    const auto number = motion::parseWholeNumber(text);
    const std::int64_t t = now();
    if (number) {
        // From the number shown now (0 when text was shown) to the new one.
        double from = 0;
        if (m_target)
            from = static_cast<double>(motion::roundHalfAway(m_count.value(t)));
        if (m_target && !m_count.running(t))
            from = static_cast<double>(*m_target);
        m_count.set(from);
        m_count.animateTo(static_cast<double>(*number), t);
        m_fade.set(1);
    } else {
        m_oldText = m_target ? QString() : m_text;
        if (m_target && m_count.running(t))
            m_oldText = shownText();
        else if (m_target)
            m_oldText = QString::number(*m_target);
        m_fade.set(first ? 1 : 0);
        m_fade.animateTo(1, t);
    }
    if (!m_shownOnce)
        m_count.set(0);
    m_target = number;
    m_text = text.isNull() ? QStringLiteral("") : text;
    updateGeometry();
    update();
    if (isVisible())
        m_frames.start();
}

void CountUp::setStyle(const TextStyle &style)
{
    m_style = style;
    updateGeometry();
    update();
}

void CountUp::setColor(std::optional<Argb> color)
{
    m_color = color;
    update();
}

bool CountUp::counting() const
{
    return m_target && m_count.running(now());
}

QString CountUp::shownText() const
{
    if (!m_target)
        return m_text;
    if (!m_count.running(now()))
        return QString::number(*m_target);
    return QString::number(motion::roundHalfAway(m_count.value(now())));
}

QSize CountUp::sizeHint() const
{
    QString widest = m_text;
    if (m_target && *m_target < 0)
        widest = QString::number(*m_target);
    const QSizeF s = measureText(widest, m_style);
    return QSize(static_cast<int>(std::ceil(s.width())) + 2, static_cast<int>(std::ceil(s.height())));
}

void CountUp::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const Argb c = m_color.value_or(colors().text);
    const std::int64_t t = now();
    if (m_target) {
        drawText(p, QRectF(rect()), shownText(), m_style, argb(c));
        return;
    }
    const double f = m_fade.value(t);
    if (f < 1 && !m_oldText.isEmpty())
        drawText(p, QRectF(rect()), m_oldText, m_style, withAlpha(c, (1 - f) * argb(c).alphaF()));
    drawText(p, QRectF(rect()), m_text, m_style, withAlpha(c, f * argb(c).alphaF()));
}

void CountUp::onFrame(std::int64_t now)
{
    if (!m_count.running(now) && !m_fade.running(now))
        m_frames.stop();
    update();
}

void CountUp::showEvent(QShowEvent *)
{
    if (!m_shownOnce) {
        m_shownOnce = true;
        if (m_target)
            m_count.animateTo(static_cast<double>(*m_target), now());
    }
    if (m_count.running(now()) || m_fade.running(now()))
        m_frames.start();
}

void CountUp::hideEvent(QHideEvent *)
{
    m_frames.stop();
}

// ---- LiveDot ----

LiveDot::LiveDot(bool on, QColor color, QColor offColor, QColor borderColor, double size, QWidget *parent)
    : PaintedView(parent), m_on(on), m_color(color), m_offColor(offColor), m_borderColor(borderColor),
      m_size(std::isfinite(size) && size > 0 ? size : 8), m_fill(on ? 1 : 0, milliseconds(240), motion::Curve::linear),
      m_frames(this, [this](std::int64_t) {
          if (!m_loop.running() && !m_fill.running(now()))
              m_frames.stop();
          update();
      })
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LiveDot::setOn(bool on)
{
    if (on == m_on)
        return;
    m_on = on;
    m_fill.animateTo(on ? 1 : 0, now());
    sync();
    update();
}

void LiveDot::sync()
{
    const std::int64_t t = now();
    if (m_on && isVisible())
        m_loop.start(t);
    else
        m_loop.stop(t);
    if (isVisible() && (m_loop.running() || m_fill.running(t)))
        m_frames.start();
    else if (!isVisible())
        m_frames.stop();
}

void LiveDot::showEvent(QShowEvent *)
{
    sync();
}

void LiveDot::hideEvent(QHideEvent *)
{
    m_loop.stop(now());
    m_frames.stop();
}

bool LiveDot::ringShowing() const
{
    return m_on && motion::liveDotRing(m_loop.value(now())).has_value();
}

QColor LiveDot::fillColor() const
{
    return blend(m_offColor, m_color, m_fill.value(now()));
}

QSize LiveDot::sizeHint() const
{
    const int s = static_cast<int>(std::ceil(3 * m_size));
    return {s, s};
}

void LiveDot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    p.setPen(Qt::NoPen);
    if (m_on) {
        if (auto ring = motion::liveDotRing(m_loop.value(now()))) {
            QColor rc = m_color;
            rc.setAlphaF(ring->alpha);
            p.setBrush(rc);
            const double r = m_size * ring->scale / 2;
            p.drawEllipse(c, r, r);
        }
    }
    p.setBrush(fillColor());
    p.setPen(QPen(m_borderColor, 1.5));
    p.drawEllipse(c, m_size / 2, m_size / 2);
}

// ---- Floating and Nudge ----

Floating::Floating(QWidget *child, double amplitude, QWidget *parent)
    : Wrapper(child, parent), m_amplitude(std::isfinite(amplitude) ? amplitude : 0),
      m_frames(this, [this](std::int64_t) { setChildShift(QPointF(0, drawnStep(offset()))); })
{
    const int m = static_cast<int>(std::ceil(std::abs(m_amplitude)));
    setMargins(QMargins(0, m, 0, m));
}

double Floating::offset() const
{
    return motion::floatingOffset(m_loop.value(now()), m_amplitude);
}

void Floating::showEvent(QShowEvent *)
{
    m_loop.start(now());
    m_frames.start();
}

void Floating::hideEvent(QHideEvent *)
{
    m_loop.stop(now());
    m_frames.stop();
}

Nudge::Nudge(QWidget *child, double distance, milliseconds period, QWidget *parent)
    : Wrapper(child, parent), m_distance(std::isfinite(distance) ? distance : 0),
      m_loop(period.count() > 0 ? period : milliseconds(2800)),
      m_frames(this, [this](std::int64_t) { setChildShift(QPointF(drawnStep(offset()), 0)); })
{
    const int m = static_cast<int>(std::ceil(std::abs(m_distance)));
    setMargins(QMargins(m, 0, m, 0));
}

double Nudge::offset() const
{
    return motion::nudgeOffset(m_loop.value(now()), m_distance);
}

void Nudge::showEvent(QShowEvent *)
{
    m_loop.start(now());
    m_frames.start();
}

void Nudge::hideEvent(QHideEvent *)
{
    m_loop.stop(now());
    m_frames.stop();
}

// ---- HoverLift and PressScale ----

ScaleOnPointer::ScaleOnPointer(QWidget *child, double scale, QWidget *parent)
    : Wrapper(child, parent), m_target(std::isfinite(scale) && scale > 0 ? scale : 1),
      m_frames(this, [this](std::int64_t now) {
          const double s = m_scale.value(now);
          stageEffect()->set(1, {}, s, s);
          if (!m_scale.running(now))
              m_frames.stop();
      })
{
}

void ScaleOnPointer::setActive(bool on)
{
    if (on == m_active)
        return;
    m_active = on;
    m_scale.animateTo(on ? m_target : 1.0, now());
    m_frames.start();
}

void ScaleOnPointer::hideEvent(QHideEvent *)
{
    m_active = false;
    m_scale.set(1);
    stageEffect()->set(1, {}, 1, 1);
    m_frames.stop();
}

HoverLift::HoverLift(QWidget *child, double scale, QWidget *parent) : ScaleOnPointer(child, scale, parent)
{
    setAttribute(Qt::WA_Hover);
    // Room for the growth, so the lifted child is never clipped by its neighbours.
    const QSize s = sizeHint();
    const int mx = static_cast<int>(std::ceil(s.width() * (m_target - 1) / 2));
    const int my = static_cast<int>(std::ceil(s.height() * (m_target - 1) / 2));
    if (mx > 0 || my > 0)
        setMargins(QMargins(mx, my, mx, my));
}

void HoverLift::enterEvent(QEnterEvent *)
{
    setActive(true);
}

void HoverLift::leaveEvent(QEvent *)
{
    setActive(false);
}

namespace {
void filterTree(QWidget *root, QObject *filter)
{
    root->installEventFilter(filter);
    for (QWidget *w : root->findChildren<QWidget *>())
        w->installEventFilter(filter);
}
} // namespace

PressScale::PressScale(QWidget *child, double scale, QWidget *parent) : ScaleOnPointer(child, scale, parent)
{
    if (m_child)
        filterTree(m_child, this);
}

bool PressScale::eventFilter(QObject *, QEvent *event)
{
    // Watch only: the child keeps receiving the press.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: setActive(true); break;
    case QEvent::MouseButtonRelease:
    case QEvent::TouchCancel:
    case QEvent::Hide: setActive(false); break;
    default: break;
    }
    return false;
}

// ---- Aurora ----

namespace {

// How far, in 8-bit steps, some pixel of the glows must have changed before they are
// drawn again.
constexpr double kAuroraStep = 2.0;

} // namespace

Aurora::Aurora(QList<QColor> colors, double intensity, QWidget *parent)
    : PaintedView(parent), m_colors(std::move(colors)), m_intensity(std::isfinite(intensity) ? intensity : 0),
      m_frames(this, [this](std::int64_t now) {
          // A new step only when it shows: at most 15 a second, and not before some
          // pixel would change by a whole 8-bit step. Every step repaints the glows'
          // reach and everything above it, so the glows' slow drift must not cost a
          // frame for each sixtieth of a second.
          if (now - m_lastUpdate < 66)
              return;
          const double T = seconds();
          if (m_paintSeconds >= 0 &&
              motion::auroraLevelChange(width(), height(), m_intensity, contrast(), m_paintSeconds, T) < kAuroraStep)
              return;
          m_lastUpdate = now;
          // Over a backdrop nothing changes outside the discs of the last step and of
          // this one: only they are repainted (with a margin for the scaling up).
          const QRegion changed = m_backdrop && m_paintSeconds >= 0 ? reachBands(m_paintSeconds, T) : QRegion(rect());
          m_paintSeconds = T;
          updateWithOpaqueViews(this, changed);
      })
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Aurora::setColors(QList<QColor> colors)
{
    m_colors = std::move(colors);
    m_contrast.clear();
    m_frameSeconds = -1;
    m_fullSeconds = -1;
    updateWithOpaqueViews(this, rect());
}

void Aurora::setBackdrop(std::optional<QColor> fill)
{
    m_backdrop = fill;
    m_contrast.clear();
    setAttribute(Qt::WA_OpaquePaintEvent, fill.has_value());
    m_full = QImage();
    m_fullSeconds = -1;
    updateWithOpaqueViews(this, rect());
}

const std::vector<double> &Aurora::contrast()
{
    if (m_contrast.size() == static_cast<std::size_t>(m_colors.size()))
        return m_contrast;
    // Each glow lies on the backdrop and the glows before it: the most a channel of it
    // differs from that ground. Unknown ground: the whole range.
    m_contrast.clear();
    const double a0 = std::clamp(m_intensity, 0.0, 1.0);
    double under = 0; // how far the glows before can have moved the ground
    for (const QColor &c : m_colors) {
        if (!m_backdrop) {
            m_contrast.push_back(1.0);
            continue;
        }
        const QColor &b = *m_backdrop;
        const double own = std::max({std::abs(c.red() - b.red()), std::abs(c.green() - b.green()),
                                     std::abs(c.blue() - b.blue())}) / 255.0;
        m_contrast.push_back(std::min(1.0, own + under));
        under += a0 * own;
    }
    return m_contrast;
}

double Aurora::seconds() const
{
    return m_loop.value(now()) * 551.0;
}

double Aurora::paintSeconds()
{
    // A view moving above repaints part of this one on every frame: that part shows the
    // glows of the last step, so the frame is not drawn again until the next step.
    if (m_paintSeconds < 0)
        m_paintSeconds = seconds();
    return m_paintSeconds;
}

void Aurora::paintGlows(QPainter &p, QSizeF size, const QList<QColor> &colors, double intensity, double T)
{
    const double w = size.width(), h = size.height();
    if (!(w > 0) || !(h > 0) || colors.isEmpty())
        return;
    const double r = motion::auroraRadius(w, h);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < colors.size(); ++i) {
        const QPointF c = motion::auroraCentre(i, w, h, T);
        QColor inner = colors[i], outer = colors[i];
        inner.setAlphaF(std::clamp(intensity, 0.0, 1.0));
        outer.setAlphaF(0);
        QRadialGradient g(c, r);
        g.setColorAt(0, inner);
        g.setColorAt(1, outer);
        p.setBrush(g);
        p.drawEllipse(c, r, r);
    }
}

const QImage &Aurora::frameFor(QSize size, double T)
{
    if (T == m_frameSeconds && size == m_frameSize)
        return m_frame;
    m_frameSize = size;
    m_frameSeconds = T;
    const QSize q((size.width() + 3) / 4, (size.height() + 3) / 4);
    if (m_frame.size() != q)
        m_frame = QImage(q, QImage::Format_ARGB32_Premultiplied);
    m_frame.fill(Qt::transparent);
    QPainter p(&m_frame);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn in the full box's coordinates, scaled down: positions match a full-size drawing.
    p.scale(double(q.width()) / size.width(), double(q.height()) / size.height());
    paintGlows(p, QSizeF(size), m_colors, m_intensity, T);
    ++m_renders;
    return m_frame;
}

void Aurora::paintEvent(QPaintEvent *e)
{
    if (width() <= 0 || height() <= 0)
        return;
    if (m_backdrop) {
        // Opaque: copy just the part asked for.
        QPainter p(this);
        copyFull(p, e->region(), QPoint());
        return;
    }
    if (m_colors.isEmpty())
        return;
    const QImage &img = frameFor(size(), paintSeconds());
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(rect()), img);
}

QRect Aurora::reach(double T) const
{
    const double w = width(), h = height(), r = motion::auroraRadius(w, h);
    QRectF out;
    for (int i = 0; i < m_colors.size(); ++i) {
        const QPointF c = motion::auroraCentre(i, w, h, T);
        out |= QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r);
    }
    return out.toAlignedRect();
}

QRegion Aurora::reachBands(double T0, double T1) const
{
    // A full-size pixel mixes the quarter-size pixels about a quarter pixel (4 px) around
    // it; 8 px more each way keeps every pixel a changed quarter pixel touches.
    constexpr int kBand = 32, kPad = 8;
    const double w = width(), h = height(), r = motion::auroraRadius(w, h);
    QRegion out;
    if (!(r > 0))
        return out;
    QList<QPointF> centres;
    for (int i = 0; i < m_colors.size(); ++i)
        centres << motion::auroraCentre(i, w, h, T0) << motion::auroraCentre(i, w, h, T1);
    for (int y = 0; y < height(); y += kBand) {
        // The band's rows, widened by the pad: the span each disc's chord covers there.
        const double top = y - kPad, bottom = std::min(y + kBand, height()) + kPad;
        std::vector<std::pair<double, double>> spans;
        for (const QPointF &c : centres) {
            const double dy = c.y() < top ? top - c.y() : (c.y() > bottom ? c.y() - bottom : 0.0);
            if (!(dy < r))
                continue;
            const double half = std::sqrt(r * r - dy * dy);
            spans.emplace_back(c.x() - half - kPad, c.x() + half + kPad);
        }
        std::sort(spans.begin(), spans.end());
        for (std::size_t i = 0; i < spans.size();) {
            double left = spans[i].first, right = spans[i].second;
            for (++i; i < spans.size() && spans[i].first <= right; ++i)
                right = std::max(right, spans[i].second);
            out += QRectF(QPointF(left, y), QPointF(right, std::min(y + kBand, height()))).toAlignedRect() & rect();
        }
    }
    return out;
}

const QImage &Aurora::fullFrame()
{
    const double T = paintSeconds(), dpr = devicePixelRatioF();
    const QSize px = (QSizeF(size()) * dpr).toSize();
    if (m_full.size() != px || m_full.devicePixelRatio() != dpr || T != m_fullSeconds) {
        const QSize quarter((width() + 3) / 4, (height() + 3) / 4);
        // The last frame of this size and colours, over which a step need only redo
        // what lies within the glows' discs, before it or now.
        const bool step = m_full.size() == px && m_full.devicePixelRatio() == dpr && m_fullSeconds >= 0 &&
                          m_quarter.width == quarter.width() && m_quarter.height == quarter.height();
        if (m_full.size() != px)
            m_full = QImage(px, QImage::Format_RGB32);
        m_full.setDevicePixelRatio(dpr);
        if (m_colors.isEmpty()) {
            m_full.fill(*m_backdrop);
        } else {
            // The glows laid straight onto the backdrop at quarter size, finer than
            // 8 bits, then scaled up through a dither: a faint glow across a wide
            // window would otherwise fall in visible rings, one per 8-bit step.
            QRect part; // of m_full; all of it when empty
            if (step) {
                // Outside both steps' discs the backdrop lies bare, before and now.
                const QRectF changed = reach(m_fullSeconds) | reach(T);
                const double sx = double(width()) / quarter.width(), sy = double(height()) / quarter.height();
                const QRect box(QPoint(static_cast<int>(std::floor(changed.left() / sx)) - 1,
                                       static_cast<int>(std::floor(changed.top() / sy)) - 1),
                                QPoint(static_cast<int>(std::ceil(changed.right() / sx)) + 1,
                                       static_cast<int>(std::ceil(changed.bottom() / sy)) + 1));
                m_quarter.fill(box, *m_backdrop);
                part = scaledReach(box & QRect(QPoint(0, 0), quarter), quarter, px);
            } else {
                m_quarter.reset(quarter.width(), quarter.height(), *m_backdrop);
            }
            layGlows(m_quarter, QSizeF(size()), m_colors, m_intensity, T);
            ++m_renders;
            if (!step) {
                scaleDithered(m_quarter, m_full, m_rows);
            } else if (!part.isEmpty()) {
                // Only the bands the discs reach, before and now: a disc's box holds
                // its corners too, and the two boxes together most of the screen.
                for (const QRect &band : reachBands(m_fullSeconds, T)) {
                    const QRect device = QRectF(QPointF(band.topLeft()) * dpr, QSizeF(band.size()) * dpr).toAlignedRect();
                    if (const QRect r = device & part; !r.isEmpty())
                        scaleDithered(m_quarter, m_full, m_rows, r);
                }
            }
        }
        m_fullSeconds = T;
    }
    return m_full;
}

void Aurora::copyFull(QPainter &p, const QRegion &region, QPoint at)
{
    const QImage &full = fullFrame();
    const double dpr = full.devicePixelRatio();
    const QRect box = rect();
    // A paint region of several boxes (one with holes where opaque views lie, or the
    // boxes of a few moving views) clips the painter to all of them: under such a clip
    // Qt copies an image span by span and hands the larger copies to its pool of
    // threads. Each box is copied under a clip of its own, a plain copy of rows.
    const bool several = region.rectCount() > 1;
    for (const QRect &viewRect : region) {
        // `region` is in the painter's coordinates, `at` is where this view's corner lies in them.
        const QRect r = viewRect & box.translated(at);
        if (r.isEmpty())
            continue;
        if (several) {
            p.save();
            p.setClipRect(r, Qt::IntersectClip);
        }
        p.drawImage(r, full, QRectF(QPointF(r.topLeft() - at) * dpr, QSizeF(r.size()) * dpr));
        if (several)
            p.restore();
    }
}

bool Aurora::covers(const QWidget *view) const
{
    return m_backdrop && width() > 0 && height() > 0 && view && view->window() == window();
}

void Aurora::paintUnder(QPainter &p, const QWidget *view, const QRegion &region)
{
    if (!covers(view))
        return;
    // This view's corner in the other view's coordinates: both placed in the window.
    const QPoint at = mapTo(window(), QPoint()) - view->mapTo(window(), QPoint());
    copyFull(p, region, at);
}

void Aurora::showEvent(QShowEvent *)
{
    m_loop.start(now());
    m_frames.start();
}

void Aurora::hideEvent(QHideEvent *)
{
    m_loop.stop(now());
    m_frames.stop();
}

// ---- Parallax ----

Parallax::Parallax(QWidget *child, double maxShift, QWidget *parent)
    : Wrapper(child, parent), m_maxShift(std::isfinite(maxShift) ? maxShift : 0)
{
    setMouseTracking(true);
    if (m_child)
        watch(m_child);
}

void Parallax::watch(QWidget *w)
{
    // Moves over a child never reach this view by themselves; watch the whole tree.
    w->setMouseTracking(true);
    w->installEventFilter(this);
    for (QWidget *c : w->findChildren<QWidget *>()) {
        c->setMouseTracking(true);
        c->installEventFilter(this);
    }
}

bool Parallax::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseMove) {
        auto *w = qobject_cast<QWidget *>(watched);
        auto *me = static_cast<QMouseEvent *>(event);
        if (w)
            pointerAt(w->mapTo(this, me->position()));
    } else if (event->type() == QEvent::ChildAdded) {
        if (auto *c = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child()))
            watch(c);
    }
    return false;
}

void Parallax::mouseMoveEvent(QMouseEvent *e)
{
    pointerAt(e->position());
}

void Parallax::leaveEvent(QEvent *)
{
    setOffset({});
}

void Parallax::pointerAt(QPointF local)
{
    setOffset(motion::parallaxOffset(local.x(), local.y(), width(), height(), m_maxShift));
}

void Parallax::setOffset(QPointF o)
{
    if (o == m_offset)
        return;
    m_offset = o;
    Q_EMIT offsetChanged(o);
}

ParallaxLayer::ParallaxLayer(QWidget *child, double depth, QWidget *parent)
    : Wrapper(child, parent), m_depth(std::isfinite(depth) ? depth : 0), m_frames(this, [this](std::int64_t now) {
          setChildShift(shift());
          if (!m_x.running(now) && !m_y.running(now))
              m_frames.stop();
      })
{
}

QPointF ParallaxLayer::shift() const
{
    return {m_x.value(now()), m_y.value(now())};
}

void ParallaxLayer::attach()
{
    Parallax *scope = nullptr;
    for (QWidget *w = parentWidget(); w && !scope; w = w->parentWidget())
        scope = qobject_cast<Parallax *>(w);
    if (scope == m_scope)
        return;
    disconnect(m_conn);
    m_scope = scope;
    if (m_scope)
        m_conn = connect(m_scope, &Parallax::offsetChanged, this, &ParallaxLayer::follow);
    follow(m_scope ? m_scope->offset() : QPointF());
}

void ParallaxLayer::follow(QPointF offset)
{
    const std::int64_t t = now();
    m_x.animateTo(offset.x() * m_depth, t);
    m_y.animateTo(offset.y() * m_depth, t);
    if (isVisible())
        m_frames.start();
}

void ParallaxLayer::showEvent(QShowEvent *)
{
    attach();
}

void ParallaxLayer::hideEvent(QHideEvent *)
{
    m_frames.stop();
}

} // namespace mv
