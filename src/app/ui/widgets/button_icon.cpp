#include "app/ui/widgets/button_icon.h"

#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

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

} // namespace mv
