/*
 * Shows the error of a failed start-up as a tinted one-line banner with a close button. The text
 * is set once, at construction. Closing hides the widget and emits closed(); the banner does not
 * delete itself, so that is left to its owner.
 */
#include "app/ui/home/startup_banner.h"

#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/stock.h"

#include <QBoxLayout>
#include <QPainter>

namespace mv {

StartupBanner::StartupBanner(const QString &error, QWidget *parent) : PaintedView(parent)
{
    setObjectName(QStringLiteral("startupBanner"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const QString text = QStringLiteral("Start-up did not finish: %1").arg(error);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 6, 8, 6);
    row->setSpacing(12);
    auto *icon = new IconView(AppIcons::warningFill, 18, &AppPalette::danger);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    m_text = new TextLabel(text, AppText::small, &AppPalette::text);
    // An ignored width keeps a long error from forcing the window wider: the label takes whatever
    // the row has left.
    m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The label lets the pointer through: the whole text hangs on the banner itself.
    Tooltip::attach(this, text);
    row->addWidget(m_text, 1, Qt::AlignVCenter);
    m_close = new IconButton(AppIcons::close, QStringLiteral("Close"), [this] {
        // Hidden before the signal, so whoever handles closed() already finds the banner out of
        // the layout.
        hide();
        Q_EMIT closed();
    }, 15, 32);
    row->addWidget(m_close, 0, Qt::AlignVCenter);
}

QString StartupBanner::text() const
{
    return m_text->text();
}

QSize StartupBanner::sizeHint() const
{
    return {400, 44};
}

void StartupBanner::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.fillRect(rect(), withAlpha(c.danger, 0.1));
    p.fillRect(QRectF(0, height() - 1, width(), 1), withAlpha(c.danger, 0.28));
}

} // namespace mv
