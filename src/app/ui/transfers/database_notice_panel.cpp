/*
 * Turns an optional text into a shown or hidden panel and tells the owner when that text is in
 * view. setText() covers a panel already on screen, showEvent() one that comes on screen later
 * with its page. The button only calls back: the panel stays until setText() is given none.
 */
#include "app/ui/transfers/database_notice_panel.h"

#include "app/ui/widgets/kit.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {

DatabaseNoticePanel::DatabaseNoticePanel(std::function<void()> onShown, std::function<void()> onDismiss,
                                         QWidget *parent)
    : TintedPanel(QStringLiteral("Database replaced"), &AppPalette::warning, parent), m_onShown(std::move(onShown)),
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
    column()->setSpacing(6);
    column()->addWidget(m_text);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(m_dismiss);
    column()->addLayout(row);
    hide();
}

void DatabaseNoticePanel::setText(const std::optional<QString> &text)
{
    // Set before the visibility changes, because showEvent() reads the label to decide whether
    // there is something to report.
    m_text->setText(text.value_or(QString()));
    setVisible(text.has_value());
    // Already in front: shown now.
    if (text && isVisible() && m_onShown)
        m_onShown();
}

// Asked relative to the parent, so the text also counts while the page around the panel is hidden.
QString DatabaseNoticePanel::text() const { return isVisibleTo(parentWidget()) ? m_text->text() : QString(); }

void DatabaseNoticePanel::showEvent(QShowEvent *event)
{
    TintedPanel::showEvent(event);
    if (!m_text->text().isEmpty() && m_onShown)
        m_onShown();
}

} // namespace mv
