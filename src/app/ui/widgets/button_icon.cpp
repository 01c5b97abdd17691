/*
 * Gives a push button an icon in a palette colour by attaching a helper object as its child. The
 * helper filters the button's events, redraws the icon when the colour may have changed, and keeps
 * a spinner over the icon's place while the button is busy. The two free functions share no table:
 * they find the helper by its object name among the button's direct children. An icon must
 * therefore be set before busy has an effect.
 */
#include "app/ui/widgets/button_icon.h"

#include "app/ui/widgets/spinner.h"

#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

namespace mv {

namespace {

constexpr int kButtonIcon = 18, kIconGap = 8;

// It declares no Q_OBJECT, so it can't be looked up by type: it is found by name and cast
// statically. No other direct child of the button may carry that name.
class ButtonIcon : public QObject {
public:
    static constexpr const char *kName = "mvButtonIcon";
    ButtonIcon(QPushButton *button, KitIcon icon, ColorRole role) : QObject(button), m_icon(std::move(icon)), m_role(role)
    {
        setObjectName(QLatin1String(kName));
        button->installEventFilter(this);
        // The icon carries the gap to the text on its right.
        button->setIconSize(QSize(kButtonIcon + kIconGap, kButtonIcon));
        paint(button);
    }

    void setBusy(QPushButton *button, bool busy)
    {
        // Made at the first busy and then kept, only hidden and shown. Mouse events pass through
        // it, so clicks on it still reach the button.
        if (busy && !m_spinner) {
            m_spinner = new Spinner(kButtonIcon - 2, 2, button);
            m_spinner->setObjectName(QStringLiteral("buttonSpinner"));
            m_spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        if (busy != m_busy) {
            m_busy = busy;
            // The colour is the same as before, so without this reset paint() would return early
            // and the glyph would not be removed or restored.
            m_painted = QColor();
            paint(button);
        }
        // Runs even when the busy state is unchanged, so that a repeated call centres the spinner
        // again after a new text.
        place(button);
        if (m_spinner)
            m_spinner->setVisible(busy);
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
            place(static_cast<QPushButton *>(watched));
            break;
        // Size and font move the spinner but do not alter the pixmap, so no repaint is needed.
        case QEvent::Resize:
        case QEvent::FontChange:
            place(static_cast<QPushButton *>(watched));
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Where the style draws the icon: icon and text centred together, 4 apart.
    void place(QPushButton *button)
    {
        if (!m_spinner)
            return;
        // With a text 50 wide the content is 26 + 4 + 50 = 80, so in a button 120 wide it starts
        // at 20. A spinner 16 wide is centred in the 18 of the icon, which puts it at 21.
        const QString text = button->text();
        int width = button->iconSize().width();
        if (!text.isEmpty())
            width += 4 + button->fontMetrics().horizontalAdvance(text);
        const QSize s = m_spinner->sizeHint();
        m_spinner->setGeometry((button->width() - width) / 2 + (kButtonIcon - s.width()) / 2,
                               (button->height() - s.height()) / 2, s.width(), s.height());
    }

    void paint(QPushButton *button)
    {
        const QColor color = argb(AppColors::of(button).*m_role);
        // Show and style events come often, so an unchanged colour costs nothing more. A button
        // whose icon is null is drawn anyway.
        if (color == m_painted && !button->icon().isNull())
            return;
        m_painted = color;
        const double dpr = button->devicePixelRatioF();
        // Sized in device pixels and drawn in logical ones: at a ratio of 2 the 26 by 18 icon is
        // 52 by 36 pixels.
        QImage padded(QSize(kButtonIcon + kIconGap, kButtonIcon) * dpr, QImage::Format_ARGB32_Premultiplied);
        padded.setDevicePixelRatio(dpr);
        padded.fill(Qt::transparent);
        QPainter p(&padded);
        // Busy, the icon's room stays, empty, under the spinner.
        if (!m_busy)
            paintKitIcon(p, QRectF(0, 0, kButtonIcon, kButtonIcon), m_icon, kButtonIcon, color);
        // The painter has to let go of the image before it is turned into a pixmap.
        p.end();
        button->setIcon(QIcon(QPixmap::fromImage(padded)));
    }
    KitIcon m_icon;
    ColorRole m_role;
    QColor m_painted;
    bool m_busy = false;
    // Null until the first busy; the button is its parent.
    Spinner *m_spinner = nullptr;
};

} // namespace

void setButtonIcon(QPushButton *button, KitIcon icon, ColorRole role)
{
    // An earlier helper goes first, or two filters would both draw icons on the button. On the
    // first call this deletes null, which does nothing.
    delete button->findChild<QObject *>(QLatin1String(ButtonIcon::kName), Qt::FindDirectChildrenOnly);
    new ButtonIcon(button, std::move(icon), role);
}

void setButtonBusy(QPushButton *button, bool busy)
{
    if (auto *icon = static_cast<ButtonIcon *>(
            button->findChild<QObject *>(QLatin1String(ButtonIcon::kName), Qt::FindDirectChildrenOnly)))
        icon->setBusy(button, busy);
}

} // namespace mv
