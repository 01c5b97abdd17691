#include "app/ui/home/intro_screen.h"

#include "app/core/log.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/focus_ring.h"
#include "app/ui/widgets/logo.h"

#include <QApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <utility>

static void initBrandResources()
{
    Q_INIT_RESOURCE(mv_brand);
}

namespace mv {

using std::chrono::milliseconds;

namespace {

constexpr double kInset = 28;
constexpr milliseconds kEntrance{240};
constexpr milliseconds kPillDelay{300}, kHeadlineDelay{500};
constexpr milliseconds kLabelFade{240};
constexpr milliseconds kLogoFast{1400}, kLogoSlow{3600};

const TextStyle &nameStyle()
{
    static const TextStyle s = AppText::title.withLetterSpacing(0); // Space Grotesk 16 bold
    return s;
}

const TextStyle &headlineStyle()
{
    static const TextStyle s{QStringLiteral("SpaceGrotesk"), 22, 700, -0.4, 1.15};
    return s;
}

const TextStyle &hintStyle()
{
    static const TextStyle s = AppText::label.withSize(9);
    return s;
}

const TextStyle &pillStyle()
{
    static const TextStyle s = AppText::labelStrong.withSize(11);
    return s;
}

QString labelFor(bool ready)
{
    return ready ? QStringLiteral("Ready") : QStringLiteral("Starting");
}

QColor white(double alpha)
{
    return QColor::fromRgbF(1, 1, 1, alpha);
}

} // namespace

QString IntroScreen::defaultImagePath()
{
    initBrandResources();
    return QStringLiteral(":/mv/brand/launch.jpg");
}

IntroScreen::IntroScreen(bool ready, std::function<void()> onDismiss, QWidget *parent, const QString &imagePath)
    : PaintedView(parent), m_ready(ready), m_onDismiss(std::move(onDismiss)), m_logo(ready ? kLogoSlow : kLogoFast),
      m_frames(this, [this](std::int64_t now) { onFrame(now); })
{
    setAttribute(Qt::WA_NoMousePropagation);
    // It holds the keyboard while it covers the window (given the focus when shown):
    // nothing under it is reached, and Space, Enter or Escape skip it as a click does.
    // Neither Tab nor a click gives it the focus, so the launcher window still takes
    // a press on it for a drag of its background.
    setProperty(FocusRing::kOwnRing, true);
    // Only its header here: the pixels are decoded at the size they are shown, when
    // the view has one (a full-size decode cost the first frame tens of milliseconds).
    QImageReader reader(imagePath);
    const QSize stored = reader.size();
    if (stored.isEmpty()) {
        Log::w(QStringLiteral("app"),
               QStringLiteral("launch image %1 not shown: %2").arg(imagePath, reader.errorString()));
        return;
    }
    m_imagePath = imagePath;
    m_photoSize = stored;
}

void IntroScreen::setReady(bool ready)
{
    if (ready == m_ready)
        return;
    // Before the pill has come in, it simply enters with the new label.
    if (m_shownAt && now() >= *m_shownAt + kPillDelay.count()) {
        m_fromReady = m_ready;
        m_changedAt = now();
    }
    m_ready = ready;
    m_logo.setPeriod(ready ? kLogoSlow : kLogoFast, now()); // the turn goes on from where it is
    update();
}

void IntroScreen::fadeOut()
{
    if (m_fadeStartedAt)
        return;
    m_fadeStartedAt = now();
    m_frames.start();
    update();
}

double IntroScreen::opacity() const
{
    if (!m_fadeStartedAt)
        return 1;
    return 1 - motion::ease(motion::Curve::easeIn, double(now() - *m_fadeStartedAt) / double(kFadeOut.count()));
}

double IntroScreen::zoom() const
{
    const double t = m_shownAt ? double(now() - *m_shownAt) / double(kZoom.count()) : 0;
    return kZoomFrom + (kZoomTo - kZoomFrom) * motion::ease(motion::Curve::easeOut, t);
}

QPointF IntroScreen::pivot() const
{
    return {0.6 * width(), 0.45 * height()};
}

QString IntroScreen::pillLabel() const
{
    return labelFor(m_ready);
}

QColor IntroScreen::pillColor() const
{
    return argb(m_ready ? colors().success : colors().accent);
}

bool IntroScreen::pillChanging() const
{
    return m_fromReady && now() - m_changedAt < kLabelFade.count();
}

void IntroScreen::keyPressEvent(QKeyEvent *e)
{
    if ((isActivationKey(e) || e->key() == Qt::Key_Escape) && m_onDismiss) {
        auto fn = m_onDismiss;
        fn();
        return;
    }
    // Tab goes nowhere under the intro.
    e->accept();
}

bool IntroScreen::focusNextPrevChild(bool)
{
    return true;
}

void IntroScreen::showEvent(QShowEvent *)
{
    if (!m_shownAt) {
        m_shownAt = now();
        setFocus(Qt::PopupFocusReason);
    }
    m_logo.start(now());
    m_dot.start(now());
    m_frames.start();
}

void IntroScreen::hideEvent(QHideEvent *)
{
    m_logo.stop(now());
    m_dot.stop(now());
    m_frames.stop();
}

void IntroScreen::onFrame(std::int64_t now)
{
    if (m_fadeStartedAt && now - *m_fadeStartedAt >= kFadeOut.count()) {
        m_frames.stop();
        hide();
        deleteLater();
        return;
    }
    update();
}

void IntroScreen::prepareScaled()
{
    if (m_photoSize.isEmpty() || size().isEmpty() || m_scaledFor == size())
        return;
    m_scaledFor = size();
    // Covering the view, then the largest zoom on top: at 1.10 it is drawn 1:1.
    const QSizeF cover = QSizeF(m_photoSize).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    const double dpr = devicePixelRatioF();
    const QSize target(static_cast<int>(std::ceil(cover.width() * kZoomTo * dpr)),
                       static_cast<int>(std::ceil(cover.height() * kZoomTo * dpr)));
    // The decoder reduces while it decodes and smooths the rest of the way.
    QImageReader reader(m_imagePath);
    reader.setQuality(100);
    reader.setScaledSize(target);
    QImage decoded = reader.read();
    if (decoded.isNull()) {
        Log::w(QStringLiteral("app"),
               QStringLiteral("launch image %1 not shown: %2").arg(m_imagePath, reader.errorString()));
        m_photoSize = {};
        m_scaled = {};
        return;
    }
    if (decoded.size() != target)
        decoded = decoded.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    m_scaled = decoded.convertToFormat(QImage::Format_RGB32);
}

double IntroScreen::entrance(std::int64_t delay) const
{
    if (!m_shownAt)
        return 0;
    const double t = double(now() - *m_shownAt - delay) / double(kEntrance.count());
    return motion::ease(motion::Curve::easeOutQuart, t);
}

void IntroScreen::paintEvent(QPaintEvent *)
{
    // Decoded when painted, for the size the view has by then: the window settles its
    // size before the first frame, and an earlier decode would be thrown away.
    prepareScaled();
    QPainter p(this);
    p.setOpacity(opacity());
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), argb(kBackdrop));
    paintPhoto(p);

    QLinearGradient shade(0, 0, 0, height());
    shade.setColorAt(0, QColor::fromRgba(0x66000000));
    shade.setColorAt(0.45, QColor::fromRgba(0x00000000));
    shade.setColorAt(1, QColor::fromRgba(0x99000000));
    p.fillRect(rect(), shade);

    paintBrand(p);
    paintHeadline(p);
    paintPill(p);
    if (!m_painted) {
        m_painted = true;
        Q_EMIT firstFramePainted();
    }
}

void IntroScreen::paintPhoto(QPainter &p)
{
    if (m_scaled.isNull())
        return;
    const QSizeF cover = QSizeF(m_photoSize).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    const QRectF coverRect((width() - cover.width()) / 2, (height() - cover.height()) / 2, cover.width(),
                           cover.height());
    const double s = zoom();
    const QPointF at = pivot();
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.translate(at);
    p.scale(s, s);
    p.translate(-at);
    p.drawImage(coverRect, m_scaled);
    p.restore();
}

void IntroScreen::paintBrand(QPainter &p)
{
    const double e = entrance(0);
    if (e <= 0)
        return;
    p.save();
    p.setOpacity(p.opacity() * e);
    p.translate(0, (1 - e) * 6);
    const double logo = 28;
    paintLogo(p, QRectF(kInset, 24, logo, logo), white(0.9), white(1), m_logo.value(now()));
    const double lh = lineHeight(nameStyle());
    drawText(p, QRectF(kInset + logo + 10, 24 + (logo - lh) / 2, width(), lh), QStringLiteral("Murnavelle"),
             nameStyle(), white(0.92));
    p.restore();
}

void IntroScreen::paintHeadline(QPainter &p)
{
    const double e = entrance(kHeadlineDelay.count());
    if (e <= 0)
        return;
    const QString headline = QStringLiteral("Off the card.\nOnto everything you trust.");
    const double headH = 2 * lineHeight(headlineStyle()), hintH = lineHeight(hintStyle());
    const double bottom = height() - 26;
    const double top = bottom - hintH - 10 - headH;
    const double w = std::max(0.0, width() - 2 * kInset);
    p.save();
    p.setOpacity(p.opacity() * e);
    p.translate(0, (1 - e) * 4);
    drawText(p, QRectF(kInset, top, w, headH), headline, headlineStyle(), white(0.92), 2);
    drawText(p, QRectF(kInset, bottom - hintH, w, hintH), QStringLiteral("Click to skip"), hintStyle(), white(0.45));
    p.restore();
}

void IntroScreen::paintPill(QPainter &p)
{
    const double e = entrance(kPillDelay.count());
    if (e <= 0)
        return;
    const AppPalette &pal = colors();
    auto colourOf = [&](bool ready) { return argb(ready ? pal.success : pal.accent); };
    // The label cross-fades; the pill is as wide as the wider of the two meanwhile.
    const double k = pillChanging() ? double(now() - m_changedAt) / double(kLabelFade.count()) : 1.0;
    const QString label = labelFor(m_ready);
    double labelW = measureText(label, pillStyle()).width();
    if (k < 1)
        labelW = std::max(labelW, measureText(labelFor(*m_fromReady), pillStyle()).width());
    const double dot = 6, dotBox = 3 * dot;
    const double h = 9 + std::max(dotBox, lineHeight(pillStyle())) + 9;
    const double w = 14 + dotBox + 4 + labelW + 18;
    const QRectF pill(width() - 28 - w, height() - 26 - h, w, h);

    p.save();
    p.setOpacity(p.opacity() * e);
    p.translate(0, (1 - e) * 10);
    p.setPen(QPen(white(0.12), 1));
    p.setBrush(QColor::fromRgbF(0, 0, 0, 0.55));
    p.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), h / 2, h / 2);

    // The live dot, pulsing in the current colour.
    const QColor colour = colourOf(m_ready);
    const QPointF c(pill.left() + 14 + dotBox / 2, pill.center().y());
    p.setPen(Qt::NoPen);
    if (auto ring = motion::liveDotRing(m_dot.value(now()))) {
        QColor rc = colour;
        rc.setAlphaF(ring->alpha);
        p.setBrush(rc);
        p.drawEllipse(c, dot * ring->scale / 2, dot * ring->scale / 2);
    }
    p.setBrush(colour);
    p.setPen(QPen(colour, 1.5));
    p.drawEllipse(c, dot / 2, dot / 2);

    const double lh = lineHeight(pillStyle());
    const QRectF box(pill.left() + 14 + dotBox + 4, pill.center().y() - lh / 2, labelW + 1, lh);
    if (k < 1) {
        const double base = p.opacity();
        p.setOpacity(base * (1 - k));
        drawText(p, box, labelFor(*m_fromReady), pillStyle(), colourOf(*m_fromReady));
        p.setOpacity(base * k);
        drawText(p, box, label, pillStyle(), colour);
        p.setOpacity(base);
    } else {
        drawText(p, box, label, pillStyle(), colour);
    }
    p.restore();
}

void IntroScreen::mousePressEvent(QMouseEvent *e)
{
    e->accept();
    if (e->button() == Qt::LeftButton)
        m_pressGlobal = e->globalPosition();
}

void IntroScreen::mouseDoubleClickEvent(QMouseEvent *e)
{
    e->accept();
}

void IntroScreen::mouseReleaseEvent(QMouseEvent *e)
{
    e->accept();
    const std::optional<QPointF> pressedAt = std::exchange(m_pressGlobal, std::nullopt);
    // A tap, not the end of a drag: in the launcher the window moves with the
    // pointer, so only the screen's coordinates tell a drag from a tap.
    const bool tap = pressedAt && e->button() == Qt::LeftButton &&
                     (e->globalPosition() - *pressedAt).manhattanLength() < QApplication::startDragDistance();
    if (tap && rect().contains(e->position().toPoint()) && m_onDismiss) {
        auto fn = m_onDismiss;
        fn();
    }
}

} // namespace mv
