#include "app/ui/widgets/focus_order.h"

#include "app/ui/widgets/focus_ring.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>

#include <algorithm>

namespace mv {

namespace {

void collect(const QWidget *w, const QWidget *root, const QWidget *marker, QList<QWidget *> &out);

void collectLayout(const QLayout *layout, const QWidget *root, const QWidget *marker, QList<QWidget *> &out,
                   QSet<const QWidget *> &seen)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (!item)
            continue;
        if (QWidget *child = item->widget()) {
            seen.insert(child);
            collect(child, root, marker, out);
        } else if (const QLayout *inner = item->layout()) {
            collectLayout(inner, root, marker, out, seen);
        }
    }
}

// Depth first: the widget, then what its layout holds in the layout's order, then its
// other children (placed by hand) from the top left, the one stacked over another at
// the same place first (a bar over a full-page view).
void collect(const QWidget *w, const QWidget *root, const QWidget *marker, QList<QWidget *> &out)
{
    const bool onMarkersPath = marker && (w == marker || w->isAncestorOf(marker));
    if (w != root) {
        if (w->isWindow())
            return;
        if (!w->isVisible() && !onMarkersPath)
            return;
        if (w == marker || isTabStop(w))
            out << const_cast<QWidget *>(w);
    }
    QSet<const QWidget *> seen;
    if (const QLayout *layout = w->layout())
        collectLayout(layout, root, marker, out, seen);
    QList<std::pair<int, QWidget *>> placed; // stacking index, child
    const QObjectList &children = w->children();
    for (int i = 0; i < children.size(); ++i)
        if (auto *child = qobject_cast<QWidget *>(children[i]); child && !seen.contains(child))
            placed.append({i, child});
    std::stable_sort(placed.begin(), placed.end(), [](const auto &a, const auto &b) {
        const QPoint pa = a.second->geometry().topLeft(), pb = b.second->geometry().topLeft();
        if (pa.y() != pb.y())
            return pa.y() < pb.y();
        if (pa.x() != pb.x())
            return pa.x() < pb.x();
        return a.first > b.first;
    });
    for (const auto &[index, child] : placed)
        collect(child, root, marker, out);
}

QList<QWidget *> orderWith(const QWidget *root, const QWidget *marker)
{
    QList<QWidget *> out;
    if (root)
        collect(root, root, marker, out);
    return out;
}

} // namespace

bool isTabStop(const QWidget *w)
{
    if (!w || !w->isVisible() || !w->isEnabled() || w->focusProxy())
        return false;
    if (!(w->focusPolicy() & Qt::TabFocus))
        return false;
    // A plain scroll area only holds other stops.
    return !qobject_cast<const QScrollArea *>(w);
}

QList<QWidget *> readingOrder(const QWidget *root)
{
    return orderWith(root, nullptr);
}

bool moveFocusInReadingOrder(QWidget *scope, bool next)
{
    QWidget *current = QApplication::focusWidget();
    if (current && !scope->isAncestorOf(current))
        current = nullptr;
    // The focused widget keeps its place in the order even while it is being hidden,
    // so the focus moves on to its neighbour rather than back to the top.
    const QList<QWidget *> order = orderWith(scope, current);
    QList<QWidget *> stops;
    int before = -1; // the stops ahead of the current widget
    bool currentIsStop = false;
    for (QWidget *w : order) {
        if (w == current) {
            before = static_cast<int>(stops.size());
            currentIsStop = isTabStop(w);
            if (!currentIsStop)
                continue;
        }
        stops << w;
    }
    if (stops.isEmpty())
        return false;
    const int n = static_cast<int>(stops.size());
    int target;
    if (before < 0)
        target = next ? 0 : n - 1;
    else if (currentIsStop)
        target = (before + (next ? 1 : -1) + n) % n;
    else
        target = next ? before % n : (before - 1 + n) % n;
    // A control still shown and enabled that is no stop (a list's scroll area a click
    // focused) is left by the user's Tab, not taken away.
    if (before >= 0 && !currentIsStop && !(current->isVisible() && current->isEnabled())) {
        // Handed on from a control that is going away: the ring shows only if it showed
        // there, and the page stays where it is.
        FocusRing::handOn(stops[target], FocusRing::keyboardFocus(current));
        return true;
    }
    focusByKeyboard(stops[target], next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void scrollIntoView(QWidget *w)
{
    for (QWidget *p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
        if (auto *area = qobject_cast<QScrollArea *>(p); area && area->widget() && area->widget()->isAncestorOf(w))
            area->ensureWidgetVisible(w, 0, 16);
}

void scrollIntoViewLaidOut(QWidget *w)
{
    if (!w)
        return;
    QList<QScrollArea *> areas;
    for (QWidget *p = w->parentWidget(); p; p = p->parentWidget())
        if (auto *area = qobject_cast<QScrollArea *>(p); area && area->widget() && area->widget()->isAncestorOf(w))
            areas << area;
    // Each round of layout news goes one level up (the column, a width-limiting
    // wrapper, the scroll area sizing its content): rounds until nothing moves.
    auto sizes = [&] {
        QList<QSize> out;
        for (QScrollArea *area : areas)
            out << area->widget()->size();
        return out;
    };
    QList<QSize> before;
    for (int round = 0; round < 8; ++round) {
        before = sizes();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (round > 0 && sizes() == before)
            break;
    }
    scrollIntoView(w);
}

void focusByKeyboard(QWidget *w, Qt::FocusReason reason)
{
    if (!w)
        return;
    w->setFocus(reason);
    scrollIntoView(w);
}

// ---- KeepPlace ----

namespace {

QScrollArea *scrollAreaAbove(QWidget *w)
{
    for (QWidget *p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
        if (auto *area = qobject_cast<QScrollArea *>(p))
            return area;
    return nullptr;
}

} // namespace

namespace {
// Where a disabled control left the focus, kept as its child so that it goes with it.
class ParkedFocus : public QObject {
public:
    ParkedFocus(QWidget *owner, QWidget *holder, bool keyboard) : QObject(owner), holder(holder), keyboard(keyboard)
    {
        setObjectName(QStringLiteral("mvParkedFocus"));
    }
    QPointer<QWidget> holder;
    bool keyboard;
};
} // namespace

void setEnabledKeepingFocus(QWidget *w, bool enabled)
{
    if (!w)
        return;
    auto *parked = w->findChild<ParkedFocus *>(QStringLiteral("mvParkedFocus"), Qt::FindDirectChildrenOnly);
    if (!enabled) {
        if (w->isEnabled() && w->hasFocus() && !parked) {
            QWidget *holder = w->parentWidget();
            while (holder && holder->focusPolicy() == Qt::NoFocus && !holder->isWindow())
                holder = holder->parentWidget();
            if (holder) {
                parked = new ParkedFocus(w, holder, FocusRing::keyboardFocus(w));
                // No ring goes round the holder: it only keeps the place.
                holder->setFocus(Qt::PopupFocusReason);
            }
        }
        w->setEnabled(false);
        return;
    }
    w->setEnabled(true);
    if (!parked)
        return;
    const QPointer<QWidget> holder = parked->holder;
    const bool keyboard = parked->keyboard;
    delete parked;
    if (holder && holder->hasFocus() && w->isVisible() && w->isEnabled())
        FocusRing::handOn(w, keyboard);
}

KeepPlace::KeepPlace(QWidget *container) : m_container(container)
{
    if (!container)
        return;
    m_scroll = scrollAreaAbove(container);
    if (m_scroll)
        m_scrolled = m_scroll->verticalScrollBar()->value();
    QWidget *focused = QApplication::focusWidget();
    if (!focused || !container->isAncestorOf(focused))
        return;
    m_index = static_cast<int>(readingOrder(container).indexOf(focused));
    m_keyboard = FocusRing::keyboardFocus(focused);
}

void KeepPlace::restore(const QWidget *leaving)
{
    if (m_scroll) {
        // The new part is laid out first, so the page has its new height.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        m_scroll->verticalScrollBar()->setValue(m_scrolled);
    }
    if (m_index < 0 || !m_container)
        return;
    QList<QWidget *> stops = readingOrder(m_container);
    stops.removeIf([leaving](const QWidget *w) { return leaving && (w == leaving || leaving->isAncestorOf(w)); });
    if (stops.isEmpty())
        return;
    QWidget *target = stops[std::min<int>(m_index, static_cast<int>(stops.size()) - 1)];
    if (m_keyboard)
        FocusRing::handOn(target, true);
    else
        target->setFocus(Qt::MouseFocusReason);
}

} // namespace mv
