#include "app/ui/targets/editor_page.h"

#include "app/ui/widgets/kit.h"

#include "app/ui/widgets/app_theme.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFrame>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>

namespace mv {

namespace {

constexpr int kButtonIcon = 18, kIconGap = 8;

class ButtonIcon : public QObject {
public:
    ButtonIcon(QPushButton *button, KitIcon icon, ColorRole role) : QObject(button), m_icon(std::move(icon)), m_role(role)
    {
        button->installEventFilter(this);
        // The icon carries the gap to the text on its right.
        button->setIconSize(QSize(kButtonIcon + kIconGap, kButtonIcon));
        paint(button);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::ParentChange:
        case QEvent::StyleChange:
        case QEvent::PaletteChange:
            paint(static_cast<QPushButton *>(watched));
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void paint(QPushButton *button)
    {
        const QColor color = argb(AppColors::of(button).*m_role);
        if (color == m_painted && !button->icon().isNull())
            return;
        m_painted = color;
        const double dpr = button->devicePixelRatioF();
        QImage padded(QSize(kButtonIcon + kIconGap, kButtonIcon) * dpr, QImage::Format_ARGB32_Premultiplied);
        padded.setDevicePixelRatio(dpr);
        padded.fill(Qt::transparent);
        QPainter p(&padded);
        paintKitIcon(p, QRectF(0, 0, kButtonIcon, kButtonIcon), m_icon, kButtonIcon, color);
        p.end();
        button->setIcon(QIcon(QPixmap::fromImage(padded)));
    }
    KitIcon m_icon;
    ColorRole m_role;
    QColor m_painted;
};

} // namespace

void setButtonIcon(QPushButton *button, KitIcon icon, ColorRole role)
{
    new ButtonIcon(button, std::move(icon), role);
}

QHBoxLayout *layOutEditorPage(QWidget *page, QWidget *body)
{
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(new ContentWidth(body, ContentWidths::editor));
    outer->addWidget(scroll, 1);
    auto *divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setObjectName(QStringLiteral("divider"));
    outer->addWidget(divider);
    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(20, 12, 20, 16);
    bar->setSpacing(12);
    outer->addLayout(bar);
    return bar;
}

} // namespace mv
