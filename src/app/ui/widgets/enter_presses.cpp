/*
 * One filter on the application sees every key press and turns Enter on an enabled button of a
 * themed window into a click, letting all else through.
 */
#include "app/ui/widgets/enter_presses.h"

#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/painted.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>

namespace mv {

namespace {

class EnterPresses : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *button = qobject_cast<QAbstractButton *>(watched);
        if (!button || !button->isEnabled() || !AppColors::brightnessOf(button))
            return false;
        auto *e = static_cast<QKeyEvent *>(event);
        // Qt's buttons already act on Space, so a click here would be a second one.
        if (e->key() == Qt::Key_Space || !isActivationKey(e))
            return false;
        // A push button in one of Qt's dialogs handles Enter itself.
        if (auto *push = qobject_cast<QPushButton *>(button); push && push->autoDefault())
            return false;
        button->click();
        // Consumes the key, so the button does not handle it too.
        return true;
    }
};

} // namespace

void installEnterPresses()
{
    static QPointer<EnterPresses> filter;
    // Without an application nothing is installed, so call this after creating it.
    if (filter || !qApp)
        return;
    filter = new EnterPresses(qApp);
    qApp->installEventFilter(filter);
}

} // namespace mv
