#include "app/ui/widgets/overlays.h"
#include "app/ui/widgets/modal_options.h"

#include "app/ui/widgets/focus_order.h"
#include "app/ui/widgets/focus_ring.h"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>

namespace mv {

// ---- ResultSlot ----

ResultSlot::ResultSlot() : m_state(std::make_shared<State>()) {}

void ResultSlot::resolve(std::optional<QVariant> value)
{
    if (m_state->value)
        return;
    m_state->value = std::move(value);
    if (auto h = std::exchange(m_state->waiter, {}))
        QMetaObject::invokeMethod(qApp, [h] { h.resume(); }, Qt::QueuedConnection);
}

QCoro::Task<std::optional<QVariant>> awaitResult(ResultSlot slot)
{
    co_return co_await slot;
}

// ---- ModalLayer ----

namespace {
// Kept as a property so that the option costs no change to the layer's class, which
// nearly every screen includes.
constexpr char kNotDismissible[] = "mvModalNotDismissible";
constexpr char kDangerLast[] = "mvDialogDangerLast";

// The action that takes the focus when a dialog opens and that Return presses: its
// last, or its first when the last destroys something; none for a dialog with a
// field (Return in the field presses the last action) or without actions.
QAbstractButton *defaultAction(const ModalLayer *layer)
{
    const auto *dialog = qobject_cast<const Dialog *>(layer);
    if (!dialog || !dialog->action(0) || !dialog->findChildren<QLineEdit *>().isEmpty())
        return nullptr;
    int last = 0;
    while (dialog->action(last + 1))
        ++last;
    if (dialog->property(kDangerLast).toBool())
        return last > 0 ? dialog->action(0) : nullptr;
    return dialog->action(last);
}
} // namespace

void setDismissible(ModalLayer *layer, bool on)
{
    layer->setProperty(kNotDismissible, !on);
}

bool dismissible(const ModalLayer *layer)
{
    return !layer->property(kNotDismissible).toBool();
}

ModalLayer::ModalLayer(QWidget *window) : PaintedView(window)
{
    window->installEventFilter(this);
    setGeometry(window->rect());
    setFocusPolicy(Qt::StrongFocus);
    // The layer holds the focus only until Tab reaches its controls: no ring round it.
    setProperty(FocusRing::kOwnRing, true);
}

ModalLayer::~ModalLayer()
{
    // Whoever awaits gets none rather than waiting for ever.
    m_slot.resolve(std::nullopt);
}

void ModalLayer::present()
{
    QWidget *opener = QApplication::focusWidget();
    if (opener && opener->window() == window()) {
        m_opener = opener;
        m_openerByKeyboard = FocusRing::keyboardFocus(opener);
    }
    show();
    raise();
    setFocus();
    // Return answers the dialog at once, as the user sees the focus on its default
    // button; the ring shows when the keyboard opened it.
    if (QAbstractButton *button = defaultAction(this); button && button->isEnabled())
        FocusRing::handOn(button, m_openerByKeyboard);
}

bool ModalLayer::focusNextPrevChild(bool next)
{
    // Tab stays in the layer: what lies under the scrim cannot be reached.
    moveFocusInReadingOrder(this, next);
    return true;
}

void ModalLayer::giveFocusBack()
{
    if (!m_opener || !m_opener->isVisible() || isAncestorOf(m_opener))
        return;
    const QWidget *focused = QApplication::focusWidget();
    // Only while the focus is still in the layer: whoever moved it on meant to.
    if (focused && focused != this && !isAncestorOf(focused))
        return;
    FocusRing::handOn(m_opener, m_openerByKeyboard);
}

QRectF ModalLayer::panelRect() const
{
    return QRectF(m_panel->geometry());
}

void ModalLayer::finish(std::optional<QVariant> value)
{
    if (m_slot.resolved())
        return;
    m_slot.resolve(std::move(value));
    giveFocusBack();
    hide();
    deleteLater();
}

void ModalLayer::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.fillRect(rect(), argb(c.scrim));
}

void ModalLayer::mousePressEvent(QMouseEvent *e)
{
    m_pressOnScrim = !panelRect().contains(e->position());
    e->accept();
}

void ModalLayer::mouseReleaseEvent(QMouseEvent *e)
{
    if (m_pressOnScrim && dismissible(this) && !panelRect().contains(e->position()))
        dismiss();
    m_pressOnScrim = false;
}

void ModalLayer::keyPressEvent(QKeyEvent *e)
{
    if (e->key() == Qt::Key_Escape) {
        if (dismissible(this))
            dismiss();
        return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        if (QAbstractButton *button = defaultAction(this); button && button->isEnabled() && button->isVisible())
            button->click();
    }
    // Nothing typed while the layer is up reaches the page beneath it.
    e->accept();
}

bool ModalLayer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        relayout();
    }
    return false;
}

// ---- Dialog ----

void DialogPanel::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(argb(c.divider), 1));
    p.setBrush(argb(c.surface));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

namespace {
class SheetPanel : public PaintedView {
public:
    using PaintedView::PaintedView;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppPalette &c = colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF r(rect());
        // Rounded top corners only.
        path.moveTo(r.left(), r.bottom() + 1);
        path.lineTo(r.left(), r.top() + 22);
        path.arcTo(QRectF(r.left(), r.top(), 44, 44), 180, -90);
        path.lineTo(r.right() - 22, r.top());
        path.arcTo(QRectF(r.right() - 44, r.top(), 44, 44), 90, -90);
        path.lineTo(r.right(), r.bottom() + 1);
        path.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(argb(c.sidebar));
        p.drawPath(path);
        p.setBrush(argb(c.outline));
        p.drawRoundedRect(QRectF((width() - 32) / 2.0, 10, 32, 3), 1.5, 1.5);
    }
};
} // namespace

namespace {

QWidget *dialogText(const QString &content)
{
    auto *b = new TextLabel(content, AppText::body, &AppPalette::muted);
    b->setMaxLines(0);
    return b;
}

} // namespace

Dialog::Dialog(QWidget *window, const QString &title, QWidget *content, const QStringList &actions, Last last,
               int width, bool scrolls)
    : ModalLayer(window), m_content(content), m_width(width)
{
    setProperty(kDangerLast, last == Last::danger);
    m_panel = new DialogPanel(this);
    auto *col = new QVBoxLayout(m_panel);
    col->setContentsMargins(24, 24, 24, 16);
    col->setSpacing(0);
    auto *t = new TextLabel(title, AppText::title, &AppPalette::text);
    t->setMaxLines(2);
    m_title = t;
    col->addWidget(t);
    col->addSpacing(kTitleGap);
    if (scrolls) {
        m_scroll = new QScrollArea;
        m_scroll->setObjectName(QStringLiteral("dialogScroll"));
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setWidgetResizable(true);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_scroll->viewport()->setAutoFillBackground(false);
        content->setAutoFillBackground(false);
        m_scroll->setWidget(content);
        col->addWidget(m_scroll);
        // The panel follows the content as it grows or shrinks (a report, an error line).
        content->installEventFilter(this);
        // Scrolled down to the buttons at the end, the user keeps them in view while
        // what they started (a check, its messages) makes the content taller.
        QScrollBar *bar = m_scroll->verticalScrollBar();
        connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
            m_atEnd = bar->maximum() > 0 && value >= bar->maximum();
        });
        connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
            if (m_atEnd)
                bar->setValue(maximum);
        });
    } else {
        col->addWidget(content);
    }
    if (actions.isEmpty()) {
        relayout();
        return;
    }
    col->addSpacing(20);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    for (int i = 0; i < actions.size(); ++i) {
        auto *btn = new QPushButton(actions[i]);
        const bool lastOne = i + 1 == actions.size();
        if (!lastOne)
            btn->setProperty("variant", QStringLiteral("text"));
        else if (last == Last::danger)
            btn->setProperty("variant", QStringLiteral("danger"));
        btn->setObjectName(QStringLiteral("dialogAction%1").arg(i));
        connect(btn, &QPushButton::clicked, this, [this, i] { finish(QVariant(i)); });
        row->addWidget(btn, 0, Qt::AlignVCenter);
        m_actions << btn;
    }
    col->addLayout(row);
    // Return in a field answers as the last action does (Save, Send).
    if (!m_actions.isEmpty())
        for (QLineEdit *field : content->findChildren<QLineEdit *>())
            connect(field, &QLineEdit::returnPressed, m_actions.last(), &QPushButton::click);
    relayout();
}

QPushButton *Dialog::action(int index) const
{
    return m_actions.value(index);
}

Dialog *Dialog::open(QWidget *over, const QString &title, const QString &content, const QStringList &actions, Last last)
{
    return open(over, title, dialogText(content), actions, last);
}

Dialog *Dialog::open(QWidget *over, const QString &title, QWidget *content, const QStringList &actions, Last last)
{
    auto *d = new Dialog(over->window(), title, content, actions, last);
    d->present();
    return d;
}

Dialog *Dialog::openForm(QWidget *over, const QString &title, QWidget *content, int width)
{
    auto *d = new Dialog(over->window(), title, content, {}, Last::filled, width, true);
    d->present();
    return d;
}

void Dialog::relayout()
{
    m_relayoutQueued = false;
    const int w = std::max(0, std::min(m_width, width() - 48));
    const auto panelHeight = [this, w] {
        QLayout *l = m_panel->layout();
        l->invalidate();
        return l->hasHeightForWidth() ? l->heightForWidth(w) : l->sizeHint().height();
    };
    if (m_scroll) {
        // The content's own height at the width it gets, cut to what the window leaves
        // below the title. Set only when it differs: a resize on the way would scroll
        // the content back to the top.
        const QMargins m = m_panel->layout()->contentsMargins();
        const int cw = std::max(0, w - m.left() - m.right());
        const int natural = m_content->hasHeightForWidth() ? m_content->heightForWidth(cw)
                                                           : m_content->sizeHint().height();
        const int title = m_title->hasHeightForWidth() ? m_title->heightForWidth(cw) : m_title->sizeHint().height();
        const auto fit = [&](int chrome) { return std::max(48, std::min(natural, height() - 48 - chrome)); };
        const auto setHeight = [this](int want) {
            if (m_scroll->minimumHeight() != want || m_scroll->maximumHeight() != want)
                m_scroll->setFixedHeight(want);
        };
        // A first guess from the parts, then what the panel's layout itself puts round
        // the scrolled part (its spacing, the title at the text scale): the panel is
        // never taller than the window leaves it, so nothing at the end is cut.
        int want = fit(m.top() + m.bottom() + title + kTitleGap);
        setHeight(want);
        want = fit(panelHeight() - want);
        setHeight(want);
    }
    const int h = std::min(panelHeight(), m_scroll ? std::max(0, height() - 48) : QWIDGETSIZE_MAX);
    m_panel->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

bool Dialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_content && event->type() == QEvent::LayoutRequest && !m_relayoutQueued) {
        m_relayoutQueued = true;
        QMetaObject::invokeMethod(this, [this] { relayout(); }, Qt::QueuedConnection);
    }
    return ModalLayer::eventFilter(watched, event);
}

// ---- BottomSheet ----

BottomSheet::BottomSheet(QWidget *window, QWidget *content, bool draggable)
    : ModalLayer(window), m_content(content), m_draggable(draggable)
{
    m_panel = new SheetPanel(this);
    auto *col = new QVBoxLayout(m_panel);
    col->setContentsMargins(0, 24, 0, 0);
    col->addWidget(content);
    m_panel->installEventFilter(this);
    relayout();
}

BottomSheet *BottomSheet::open(QWidget *over, QWidget *content, bool draggable)
{
    auto *s = new BottomSheet(over->window(), content, draggable);
    s->present();
    return s;
}

void BottomSheet::relayout()
{
    int h;
    if (m_draggable) {
        h = static_cast<int>(std::lround(height() * m_fraction));
    } else {
        const QLayout *l = m_panel->layout();
        h = l->hasHeightForWidth() ? l->heightForWidth(width()) : l->sizeHint().height();
        h = std::min(h, static_cast<int>(height() * kMax));
    }
    m_panel->setGeometry(0, height() - h, width(), h);
}

void BottomSheet::dragTo(double windowY)
{
    if (!m_draggable || height() <= 0 || !std::isfinite(windowY))
        return;
    m_dragging = true;
    m_fraction = std::clamp((height() - windowY) / height(), 0.0, kMax);
    relayout();
}

void BottomSheet::endDrag()
{
    if (!m_dragging)
        return;
    m_dragging = false;
    if (m_fraction < kMin) {
        dismiss();
        return;
    }
    relayout();
}

bool BottomSheet::eventFilter(QObject *watched, QEvent *event)
{
    const auto type = event->type();
    if (watched == m_panel && m_draggable &&
        (type == QEvent::MouseButtonPress || type == QEvent::MouseMove || type == QEvent::MouseButtonRelease)) {
        auto *me = static_cast<QMouseEvent *>(event);
        switch (type) {
        case QEvent::MouseButtonPress:
            if (me->position().y() < 32) { // the handle strip
                m_dragging = true;
                return true;
            }
            break;
        case QEvent::MouseMove:
            if (m_dragging) {
                dragTo(m_panel->mapTo(this, me->position()).y());
                return true;
            }
            break;
        case QEvent::MouseButtonRelease:
            if (m_dragging) {
                endDrag();
                return true;
            }
            break;
        default: break;
        }
    }
    return ModalLayer::eventFilter(watched, event);
}

} // namespace mv
