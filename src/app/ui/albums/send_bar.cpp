/*
 * Shows the number of selected items and a button that hands control to the caller's onChoose
 * callback. The selection controller holds the state: its changed signal leads to refresh(), which
 * reads the size again, writes it to the count label and shows or hides the bar. Painting adds a
 * surface fill with a one-pixel divider along the top.
 */
#include "app/ui/albums/send_bar.h"

#include "app/state/albums/selection_controller.h"
#include "app/ui/widgets/kit.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {

SendBar::SendBar(SelectionController *selection, std::function<void()> onChoose, QWidget *parent)
    : PaintedView(parent), m_selection(selection)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 13, 20, 12);
    row->setSpacing(16);
    auto *labels = new QVBoxLayout;
    labels->setSpacing(2);
    labels->addWidget(new TextLabel(QStringLiteral("Selected"), AppText::small, &AppPalette::muted));
    m_count = new MonoValue(QStringLiteral("0"), std::nullopt, 19, 700);
    labels->addWidget(m_count);
    row->addLayout(labels);
    row->addStretch(1);
    m_choose = new QPushButton(QStringLiteral("Choose destination"));
    m_choose->setCursor(Qt::PointingHandCursor);
    m_choose->setMinimumWidth(240);
    m_choose->setLayoutDirection(Qt::RightToLeft); // the arrow after the label
    {
        // The icon carries the gap to the label on its left.
        constexpr int kArrow = 18, kGap = 8;
        constexpr double kScale = 2;
        // At scale 2 the image is 52 by 36 device pixels, (18 + 8) * 2 by 18 * 2; with the ratio
        // set, the painter works in 26 by 18 logical units, so the arrow starts at x = 8.
        QImage padded(QSize(kArrow + kGap, kArrow) * kScale, QImage::Format_ARGB32_Premultiplied);
        padded.setDevicePixelRatio(kScale);
        padded.fill(Qt::transparent);
        QPainter p(&padded);
        p.drawImage(QPointF(kGap, 0), appIconImage(AppIcons::arrowRight, kArrow, argb(colors().onAccent), kScale));
        p.end();
        m_choose->setIconSize(QSize(kArrow + kGap, kArrow));
        m_choose->setIcon(QIcon(QPixmap::fromImage(padded)));
    }
    connect(m_choose, &QPushButton::clicked, this, [onChoose = std::move(onChoose)] {
        if (onChoose)
            onChoose();
    });
    row->addWidget(m_choose);
    connect(m_selection, &ProviderBase::changed, this, &SendBar::refresh);
    // The signal reports later changes, so the first count and visibility are set here.
    refresh();
}

QString SendBar::countText() const
{
    return m_count->text();
}

void SendBar::refresh()
{
    const qsizetype size = m_selection->state().size();
    m_count->setText(QString::number(size));
    setVisible(size > 0);
}

void SendBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), argb(colors().surface));
    p.fillRect(QRect(0, 0, width(), 1), argb(colors().divider));
}

} // namespace mv
