/*
 * Draws the progress of one device copy: a bar with an icon, headline, thin progress line, detail
 * text and buttons. CopyBar keeps no progress logic of its own; setState() takes a whole
 * CopyState, stores it and derives every child's text, colour and visibility from it, so a new
 * snapshot fully replaces the last. The buttons run the callbacks given at construction.
 * ThinProgress paints a fixed share when it has a fraction and otherwise animates, asking for
 * frames just while it is on screen.
 */
#include "app/ui/devices/copy_bar.h"

#include "app/core/format.h"
#include "app/core/platform_texts.h"
#include "app/ui/widgets/device_icons.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/kit.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {

ThinProgress::ThinProgress(QWidget *parent)
    : PaintedView(parent), m_frames(this, [this](std::int64_t) { update(); }) {
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ThinProgress::setFraction(std::optional<double> fraction) {
    m_fraction = fraction;
    sync();
    update();
}

// Starts or stops the animation to match the fraction and visibility. Comparing with
// m_frames.active() keeps repeated calls harmless: a second setFraction() without a value does not
// restart the loop and make the highlight jump back.
void ThinProgress::sync() {
    const bool moving = !m_fraction && isVisible();
    if (moving && !m_frames.active()) {
        m_loop.start(now());
        m_frames.start();
    } else if (!moving && m_frames.active()) {
        m_loop.stop(now());
        m_frames.stop();
    }
}

void ThinProgress::showEvent(QShowEvent *) { sync(); }

// Stops without asking isVisible(), which stays true when a window is only minimised. The next
// show event goes through sync() and resumes the loop if there is still no fraction.
void ThinProgress::hideEvent(QHideEvent *) {
    m_loop.stop(now());
    m_frames.stop();
}

void ThinProgress::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF r(rect());
    p.setBrush(argb(colors().raised));
    p.drawRoundedRect(r, 2, 2);
    p.setBrush(argb(colors().accent));
    if (m_fraction) {
        // Clamped so that a fraction outside the range cannot paint past the track: 1.2 fills it
        // and -0.1 draws nothing.
        p.drawRoundedRect(QRectF(r.left(), r.top(), r.width() * std::clamp(*m_fraction, 0.0, 1.0), r.height()), 2, 2);
    } else {
        const double w = r.width() * 0.3;
        // The highlight enters from beyond the left edge and leaves beyond the right. At a width
        // of 100 it is 30 wide: loop value 0 puts it at -30, 0.5 at 35 and 1 at 100. Intersecting
        // with the track cuts off what sticks out.
        const double x = (r.width() + w) * m_loop.value(now()) - w;
        p.drawRoundedRect(QRectF(r.left() + x, r.top(), w, r.height()).intersected(r), 2, 2);
    }
}

CopyBar::CopyBar(Actions actions, QWidget *parent) : PaintedView(parent), m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("copyBar"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 12, 10);
    row->setSpacing(12);
    m_icon = new IconView(AppIcons::download, 20, &AppPalette::accent);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_headline = new TextLabel(QString(), AppText::rowTitle);
    m_headline->setObjectName(QStringLiteral("copyHeadline"));
    texts->addWidget(m_headline);
    m_progress = new ThinProgress;
    texts->addWidget(m_progress);
    m_detail = new TextLabel(QString(), AppText::small, &AppPalette::faint);
    m_detail->setObjectName(QStringLiteral("copyDetail"));
    texts->addWidget(m_detail);
    row->addLayout(texts, 1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setProperty("variant", QStringLiteral("outlined"));
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_actions.cancel)
            m_actions.cancel();
    });
    row->addWidget(m_cancel, 0, Qt::AlignVCenter);
    m_reveal = new QPushButton(platform_texts::kShowInFiles.toString());
    m_reveal->setProperty("variant", QStringLiteral("text"));
    // The path is read from m_state at the click, so it belongs to the latest state; before the
    // first setState() there is none and the click does nothing.
    connect(m_reveal, &QPushButton::clicked, this, [this] {
        if (m_actions.reveal && m_state && m_state->path)
            m_actions.reveal(*m_state->path);
    });
    row->addWidget(m_reveal, 0, Qt::AlignVCenter);
    m_dismiss = new IconButton(AppIcons::close, QStringLiteral("Dismiss"), [this] {
        if (m_actions.dismiss)
            m_actions.dismiss();
    }, 14, 30);
    row->addWidget(m_dismiss, 0, Qt::AlignVCenter);
}

QString CopyBar::headline() const { return m_headline->text(); }

// isHidden() asks whether the label itself was hidden, so this answers correctly even before the
// window is shown.
QString CopyBar::detailLine() const { return m_detail->isHidden() ? QString() : m_detail->text(); }

void CopyBar::setState(const CopyState &s) {
    m_state = s;
    const bool handoff = s.handoff && s.airDrop && !s.finished;
    const bool troubled = s.failed > 0 || s.cancelled;
    if (!s.finished)
        m_icon->setIcon(s.airDrop ? AppIcons::share : AppIcons::download);
    else
        m_icon->setIcon(troubled ? AppIcons::errorCircle : AppIcons::checkCircle);
    // Red is for failed files alone: a copy cancelled without failures ends with the error icon in
    // the accent colour.
    m_icon->setRole(s.finished && s.failed > 0 ? &AppPalette::danger : &AppPalette::accent);
    m_headline->setText(s.headline());

    m_progress->setVisible(!s.finished);
    if (!s.finished)
        m_progress->setFraction(s.fraction());
    QString detail;
    ColorRole detailRole = &AppPalette::faint;
    TextStyle detailStyle = AppText::small;
    if (handoff) {
        detail = QStringLiteral("Close the AirDrop window to stop");
    } else if (!s.finished) {
        // With no known total the detail stays empty, and the label is hidden further down.
        if (s.bytesTotal > 0)
            detail = formatBytes(s.bytesDone) + QStringLiteral(" of ") + formatBytes(s.bytesTotal);
    } else if (const std::optional<QString> note = s.footnote()) {
        detail = *note;
        detailStyle = AppText::mono.withSize(AppText::small.size);
        if (!s.errors.isEmpty())
            detailRole = &AppPalette::danger;
    }
    m_detail->setText(detail);
    m_detail->setStyle(detailStyle);
    m_detail->setRole(detailRole);
    m_detail->setVisible(!detail.isEmpty());

    // During an AirDrop handoff Cancel gives way to the hint about closing its window. Dismiss
    // needs a finished copy, so it and Cancel never show together.
    m_cancel->setVisible(!s.finished && !handoff);
    m_reveal->setVisible(s.finished && s.path.has_value() && s.filesDone > 0);
    m_dismiss->setVisible(s.finished);
}

void CopyBar::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), argb(colors().surface));
    p.fillRect(QRectF(0, 0, width(), 1), argb(colors().divider));
}

} // namespace mv
