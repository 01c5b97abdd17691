#include "app/ui/transfers/database_notice_panel.h"

#include "app/ui/widgets/kit.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {

DatabaseNoticePanel::DatabaseNoticePanel(std::function<void()> onShown, std::function<void()> onDismiss,
                                         QWidget *parent)
    : PaintedView(parent), m_onShown(std::move(onShown)),
      m_text(new TextLabel(QString(), AppText::body, &AppPalette::text)),
      m_dismiss(new QPushButton(QStringLiteral("Dismiss")))
{
    setObjectName(QStringLiteral("DatabaseNotice"));
    m_text->setMaxLines(0);
    m_dismiss->setProperty("variant", QStringLiteral("outlined"));
    connect(m_dismiss, &QPushButton::clicked, this, [onDismiss = std::move(onDismiss)] {
        if (onDismiss)
            onDismiss();
    });
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(6);
    auto *label = new MonoLabel(QStringLiteral("Database replaced"));
    label->strong(true).role(&AppPalette::warning);
    col->addWidget(label);
    col->addWidget(m_text);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(m_dismiss);
    col->addLayout(row);
    hide();
}

void DatabaseNoticePanel::setText(const std::optional<QString> &text)
{
    m_text->setText(text.value_or(QString()));
    setVisible(text.has_value());
    // Already in front: shown now.
    if (text && isVisible() && m_onShown)
        m_onShown();
}

QString DatabaseNoticePanel::text() const { return isVisibleTo(parentWidget()) ? m_text->text() : QString(); }

void DatabaseNoticePanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(withAlpha(colors().warning, 0.3), 1));
    p.setBrush(withAlpha(colors().warning, 0.1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

void DatabaseNoticePanel::showEvent(QShowEvent *event)
{
    PaintedView::showEvent(event);
    if (!m_text->text().isEmpty() && m_onShown)
        m_onShown();
}

} // namespace mv
