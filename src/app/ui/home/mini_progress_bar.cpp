/*
 * Paints a transfer job's progress line and text by hand and keeps two child buttons in step with
 * it. setJob stores the job, dresses the toggle for its state and sends a tween towards its
 * progress; the frame callback repaints until that tween settles, and paintEvent reads its current
 * value. No animation starts before the first show, when showEvent runs the line up from zero.
 * place sets the buttons at the right edge on each resize, and paintEvent fits its text to the
 * left of the toggle.
 */
#include "app/ui/home/mini_progress_bar.h"

#include "app/state/shell/shell_job.h"
#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/icon_button.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace mv {

namespace {
constexpr int kRowHeight = 56;
constexpr double kDot = 7;

const TextStyle &barNameStyle()
{
    static const TextStyle s = AppText::rowTitle.withSize(13.5);
    return s;
}
const TextStyle &figureStyle()
{
    static const TextStyle s = AppText::mono.withSize(11);
    return s;
}
} // namespace

MiniProgressBar::MiniProgressBar(std::shared_ptr<const TransferJob> job, std::function<void()> onOpen,
                                 Controls controls, QWidget *parent)
    : InkView(parent), m_controls(std::move(controls)), m_toggle(new IconButton(AppIcons::pauseFill, QString(), {}, 20, 30, this)),
      m_cancel(new IconButton(AppIcons::close, QStringLiteral("Cancel"), {}, 15, 30, this)),
      m_frames(this, [this](std::int64_t now) {
          // The repaint below still runs on the frame that stops the loop, so the line is drawn at
          // its final value.
          if (!m_progress.running(now))
              m_frames.stop();
          update();
      })
{
    setObjectName(QStringLiteral("miniProgressBar"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_toggle->setOnTap([this] {
        // Chosen at the moment of the tap, so one button serves both actions and follows the job
        // last given to setJob.
        const auto &fn = paused() ? m_controls.resume : m_controls.pause;
        if (fn)
            fn();
    });
    m_cancel->setOnTap([this] {
        if (m_controls.cancel)
            m_controls.cancel();
    });
    setOnTap(std::move(onOpen));
    setJob(std::move(job));
}

void MiniProgressBar::setJob(std::shared_ptr<const TransferJob> job)
{
    m_job = std::move(job);
    if (paused())
        m_toggle->setIcon(AppIcons::playFill, QStringLiteral("Resume"));
    else
        m_toggle->setIcon(AppIcons::pauseFill, QStringLiteral("Pause"));
    m_toggle->setColorRole(paused() ? &AppPalette::warning : &AppPalette::accent);
    // Compared with the tween's target, not its current value: a job with unchanged progress
    // leaves a running move alone.
    if (m_shownOnce && jobProgress() != m_progress.target()) {
        m_progress.animateTo(jobProgress(), now());
        m_frames.start();
    }
    update();
}

bool MiniProgressBar::paused() const
{
    return m_job && m_job->state() == JobState::paused;
}

QString MiniProgressBar::stateLabel() const
{
    if (narrow())
        return {};
    return paused() ? QStringLiteral("Paused") : QStringLiteral("Sending");
}

QString MiniProgressBar::figures() const
{
    return ShellJob{m_job}.progressLine();
}

double MiniProgressBar::jobProgress() const
{
    const double p = m_job ? m_job->progress() : 0;
    // A NaN would differ from every target and restart the tween on each setJob, so anything not
    // finite counts as 0.
    return std::isfinite(p) ? std::clamp(p, 0.0, 1.0) : 0.0;
}

QColor MiniProgressBar::stateColor() const
{
    return argb(paused() ? colors().warning : colors().accent);
}

QSize MiniProgressBar::sizeHint() const
{
    return {320, 3 + kRowHeight};
}

QSize MiniProgressBar::minimumSizeHint() const
{
    // The 3 is the 1 px divider plus the 2 px progress line above the row, 59 in all. Zero width
    // lets a layout squeeze the bar into its narrow form.
    return {0, 3 + kRowHeight};
}

void MiniProgressBar::showEvent(QShowEvent *)
{
    if (!m_shownOnce) {
        // On first display the line grows from nothing.
        m_shownOnce = true;
        m_progress.set(0);
        m_progress.animateTo(jobProgress(), now());
    }
    // Also picks up a move cut short by hiding, or one begun by setJob, without growing the line
    // again.
    if (m_progress.running(now()))
        m_frames.start();
}

void MiniProgressBar::resizeEvent(QResizeEvent *)
{
    place();
}

void MiniProgressBar::place()
{
    // paintEvent repeats this padding rule for the left side; change both together.
    const int pad = width() < 120 ? 8 : 12;
    const int y = 3 + (kRowHeight - m_toggle->height()) / 2;
    int right = width() - pad;
    m_cancel->setVisible(!narrow());
    if (!narrow()) {
        right -= m_cancel->width();
        m_cancel->move(right, y);
        right -= 2;
    }
    right -= m_toggle->width();
    m_toggle->move(right, y);
    update();
}

void MiniProgressBar::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), argb(c.surface));
    p.fillRect(QRectF(0, 0, width(), 1), argb(c.divider));
    const QColor colour = stateColor();
    p.fillRect(QRectF(0, 1, width(), 2), argb(c.raised));
    p.fillRect(QRectF(0, 1, width() * shownProgress(), 2), colour);

    const double pad = width() < 120 ? 8 : 12;
    const double rowTop = 3, midY = rowTop + kRowHeight / 2.0;
    const QPointF dot(pad + kDot / 2 + 3, midY);
    paintDot(p, dot, colour, kDot, /*glow=*/true);

    // With padding 12 the dot's centre is at 12 + 3.5 + 3 = 18.5, so the text starts at 18.5 + 3.5
    // + 10 = 32.
    const double left = dot.x() + kDot / 2 + 10;
    const double right = m_toggle->x() - 6;
    const double w = right - left;
    if (w >= 16 && m_job) {
        const double nameH = lineHeight(barNameStyle()), lineH = lineHeight(figureStyle());
        const double top = midY - (nameH + 2 + lineH) / 2;
        drawText(p, QRectF(left, top, w, nameH), m_job->targetName(), barNameStyle(), argb(c.text));
        double x = left;
        const double y = top + nameH + 2;
        const QString state = stateLabel();
        if (!state.isEmpty()) {
            const TextStyle &ls = AppText::labelStrong;
            // If the label takes the whole width, x ends 6 past right, the room left is negative
            // and no figures are drawn.
            const double sw = std::min(w, measureText(state, ls).width());
            drawText(p, QRectF(x, y + (lineH - lineHeight(ls)) / 2, sw + 1, lineHeight(ls)), state, ls, colour);
            x += sw + 6;
        }
        // The name keeps its line; the figures give way: whole, then without the bytes.
        m_shownFigures.clear();
        for (const QString &form : {figures(), ShellJob{m_job}.counter()})
            if (measureText(form, figureStyle()).width() <= right - x) {
                m_shownFigures = form;
                break;
            }
        if (!m_shownFigures.isEmpty())
            drawText(p, QRectF(x, y, right - x, lineH), m_shownFigures, figureStyle(), argb(c.faint));
    }
    paintInk(p);
}

} // namespace mv
