/*
 * Paints an animated cover for a running scan: a mosaic of tiles, a fade over it, and text with a
 * progress rule stacked up from the bottom edge. setProgress picks between two looks: a counter
 * and a filling rule when a fraction is known, else the source's name and a band running along the
 * rule. It only sets animation targets; paintEvent reads their values at the current time, driven
 * by frame ticks that run while the widget is shown. relayout caches the tile layout and the fade,
 * so a change of size or fraction must pass through it.
 */
#include "app/ui/devices/scan_curtain.h"

#include "app/core/format.h"
#include "app/ui/widgets/app_text.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace mv {
namespace {

constexpr double kMargin = 28;

QColor mix(QColor a, QColor b, double t) {
    // Clamped, so that a t outside 0 to 1 gives one of the two colours and not a channel out of
    // range.
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

} // namespace

// The elapsed time counts from construction, not from the first show.
ScanCurtain::ScanCurtain(QString sourceName, QString label, std::optional<ScanProgress> progress, QWidget *parent)
    : PaintedView(parent), m_name(std::move(sourceName)), m_label(std::move(label)), m_started(now()),
      m_frames(this, [this](std::int64_t) {
          ++m_framesTaken;
          update();
      }) {
    setObjectName(QStringLiteral("scanCurtain"));
    setMinimumSize(120, 160);
    // Called even without progress, because it also makes the first caption and layout.
    setProgress(std::move(progress));
}

void ScanCurtain::setLabel(const QString &label) {
    m_label = label;
    // Kept in upper case so that paintEvent need not convert it on every frame.
    m_upperCaption = caption().toUpper();
    update();
}

void ScanCurtain::setProgress(std::optional<ScanProgress> progress) {
    // Read before m_progress is replaced: the difference between old and new tells whether the
    // count appears, stays or leaves.
    const bool hadCount = showsCount();
    m_progress = std::move(progress);
    m_upperCaption = caption().toUpper();
    const std::int64_t t = now();
    if (const std::optional<double> f = fraction()) {
        // The counter runs up from 0 when it first shows, then from what is on screen.
        if (!hadCount)
            m_count.set(0);
        m_count.animateTo(m_progress->done.value_or(0), t);
        m_rule.animateTo(*f, t);
        if (!hadCount)
            m_swap.animateTo(1, t);
    } else if (hadCount) {
        m_swap.animateTo(0, t);
    }
    relayout();
    update();
}

// Rounds the value in mid-animation, so the number on screen runs through whole counts on its way
// to the target.
int ScanCurtain::shownCount() const { return static_cast<int>(std::lround(m_count.value(now()))); }

QString ScanCurtain::elapsedText() const {
    // The difference is held at 0 or more in case the clock steps back. 12340 ms reads as "12.3
    // s".
    const double seconds = std::max<std::int64_t>(0, now() - m_started) / 1000.0;
    return QString::number(seconds, 'f', 1) + QStringLiteral(" s");
}

void ScanCurtain::relayout() {
    m_layout = mosaicLayout(width(), height(), fraction());
    // At least 1 long, so the gradient keeps a direction when the widget has no height yet.
    QLinearGradient fade(0, 0, 0, std::max(1, height()));
    const QColor bg = argb(colors().background);
    QColor clear = bg;
    clear.setAlphaF(0);
    fade.setColorAt(0, clear);
    // The top 35% of the mosaic stays untouched; below it the background thickens to 96% at the
    // bottom, where the text is drawn.
    fade.setColorAt(0.35, clear);
    fade.setColorAt(0.70, withAlpha(colors().background, 0.55));
    fade.setColorAt(1, withAlpha(colors().background, 0.96));
    m_fade = QBrush(fade);
}

void ScanCurtain::resizeEvent(QResizeEvent *) { relayout(); }

// The sweep and the frame ticks start and stop together with visibility, so a hidden curtain asks
// for no repaints.
void ScanCurtain::showEvent(QShowEvent *) {
    m_sweep.start(now());
    m_frames.start();
}

void ScanCurtain::hideEvent(QHideEvent *) {
    m_sweep.stop(now());
    m_frames.stop();
}

void ScanCurtain::paintMosaic(QPainter &p, double t, int filled) const {
    const MosaicLayout &m = m_layout;
    const AppPalette &c = colors();
    const QColor surface = argb(c.surface), raised = argb(c.raised), muted = argb(c.muted), faint = argb(c.faint);
    // The extra 7 lets the light band start and end off the tiles. With 10 columns and 6 rows its
    // centre runs from -3 to 20 while the tiles' diagonals are 0 to 14, so at t = 0 and t = 1 no
    // tile is lit and the loop has no visible jump.
    const double diagonals = m.columns + m.rows + 7;
    // The fill front: the row of the last filled tile, for the shading behind it.
    const double front = m.columns > 0 ? static_cast<double>(filled) / m.columns : 0;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < m.tiles; ++i) {
        const int col = m.columnOf(i), row = m.rowOf(i);
        const bool isFilled = i < filled;
        QColor color;
        if (isFilled) {
            // With 25 tiles filled in 10 columns the front is 2.5: row 0 is fully shifted to the
            // faint colour, row 2 only by 0.2.
            const double behind = std::clamp((front - row) / 2.5, 0.0, 1.0);
            color = mix(mix(muted, faint, behind), raised, 0.35);
        } else {
            // A fixed scatter from the tile's index: each tile keeps its shade from frame to frame
            // instead of flickering. Tile 1 is mixed by about 0.24, and no tile by more than 0.5.
            color = mix(surface, raised, ((i * 31153) % 65536) / 65535.0 * 0.5);
        }
        const double d = std::abs(t * diagonals - 3 - (col + row));
        if (d < 3) {
            // Falls off as a square: 1 at the band's centre, 0.25 at distance 1.5 and 0 at 3.
            // Filled tiles get a weaker share of it.
            const double k = (1 - d / 3) * (1 - d / 3);
            color = mix(color, muted, k * (isFilled ? 0.25 : 0.55));
        }
        p.setBrush(color);
        p.drawRoundedRect(m.tileRect(i), 4, 4);
    }
}

void ScanCurtain::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AppPalette &c = colors();
    // One time for the sweep, the rule and the cross-fade, so that they agree within a frame.
    const std::int64_t t0 = now();
    const double t = m_sweep.value(t0);
    p.fillRect(rect(), argb(c.background));
    paintMosaic(p, t, m_layout.filled);
    p.fillRect(rect(), m_fade);

    const double left = kMargin, right = width() - kMargin, bottom = height() - kMargin;
    const double w = std::max(0.0, right - left);
    // The bottom row: the rule and the elapsed seconds.
    const TextStyle &small = AppText::label;
    const QString elapsed = elapsedText();
    const double elapsedW = measureText(elapsed, small).width();
    // Centres the 3 high rule on the text line of the elapsed seconds.
    const double ruleY = bottom - lineHeight(small) / 2 - 1.5;
    const QRectF rule(left, ruleY, std::max(0.0, w - elapsedW - 12), 3);
    p.setPen(Qt::NoPen);
    p.setBrush(argb(c.raised));
    p.drawRoundedRect(rule, 2, 2);
    const QColor success = argb(c.success);
    if (fraction()) {
        p.setBrush(success);
        p.drawRoundedRect(QRectF(rule.left(), rule.top(), rule.width() * std::clamp(m_rule.value(t0), 0.0, 1.0), 3),
                          2, 2);
    } else {
        const double hw = rule.width() * 0.22;
        // The band is 22% of the rule and starts wholly left of it. On a rule 500 wide it is 110
        // wide, and x runs from -110 to 500, passing 195 at t = 0.5.
        const double x = rule.width() * 1.22 * t - rule.width() * 0.22;
        QRectF band(rule.left() + x, rule.top(), hw, 3);
        band = band.intersected(rule);
        if (!band.isEmpty()) {
            QColor clear = success;
            clear.setAlphaF(0);
            // Spans the uncut band, so its bright middle slides in and out at the ends instead of
            // being squeezed into the part still visible.
            QLinearGradient g(rule.left() + x, 0, rule.left() + x + hw, 0);
            g.setColorAt(0, clear);
            g.setColorAt(0.5, success);
            g.setColorAt(1, clear);
            p.setBrush(g);
            p.drawRoundedRect(band, 2, 2);
        }
    }
    drawText(p, QRectF(right - elapsedW, bottom - lineHeight(small), elapsedW + 1, lineHeight(small)), elapsed,
             small, argb(c.faint));

    // The large line: the name, or the count, cross-fading.
    const TextStyle big = AppText::display;
    const double bigH = lineHeight(big);
    // Heights are worked out upwards from the rule: the large line sits 14 above it, and the
    // caption 8 above that.
    const double bigTop = ruleY - 14 - bigH;
    const double swap = m_swap.value(t0);
    if (swap < 1) {
        p.setOpacity(1 - swap);
        drawText(p, QRectF(left, bigTop, w, bigH), m_name, big, argb(c.text));
    }
    // The total comes from m_progress, so when progress is cleared altogether the count leaves at
    // once while the name fades in.
    if (swap > 0 && m_progress) {
        p.setOpacity(swap);
        const QString count = formatCount(shownCount());
        const TextStyle figures = AppText::monoLarge.withSize(big.size * 1.2);
        const double countW = measureText(count, figures).width();
        const double figuresH = lineHeight(figures);
        // The figures are 1.2 times the name's size, so they are placed by their bottom edge to
        // end on the same line as the name.
        drawText(p, QRectF(left, bigTop + bigH - figuresH, countW + 2, figuresH), count, figures, argb(c.text));
        const QString of = QStringLiteral("of ") + formatCount(m_progress->total.value_or(0));
        const double ofH = lineHeight(AppText::body);
        drawText(p, QRectF(left + countW + 10, bigTop + bigH - ofH - 4, w - countW - 10, ofH), of, AppText::body,
                 argb(c.faint));
    }
    // The opacity stays set on the painter, so without this the caption and its dot would be drawn
    // with the cross-fade's last value.
    p.setOpacity(1);

    // The caption with its breathing dot.
    const double capH = lineHeight(small);
    const double capTop = bigTop - 8 - capH;
    // A full sine wave per sweep: 0.5 at t = 0, 1 at 0.25, 0 at 0.75 and 0.5 again at 1, so the
    // dot does not jump when the sweep restarts. Its opacity moves between 0.45 and 1.
    const double s = (std::sin(2 * M_PI * t) + 1) / 2;
    QColor dot = success;
    dot.setAlphaF(0.45 + 0.55 * s);
    if (s > 0.05) {
        QColor glow = success;
        glow.setAlphaF(0.35 * s);
        paintDot(p, QPointF(left + 3.5, capTop + capH / 2), glow, 9, true);
    }
    paintDot(p, QPointF(left + 3.5, capTop + capH / 2), dot, 7, false);
    drawText(p, QRectF(left + 15, capTop, w - 15, capH), m_upperCaption, small, argb(c.muted));
}

} // namespace mv
