/*
 * Checks a screen in two ways: by the pixels of its picture and by how its widgets take keyboard
 * focus. The pixel helpers take the commonest colour of a rectangle as its background and judge
 * the other pixels by their distance from it, using rectangle coordinates directly as image
 * pixels. The focus helpers press real Tab keys and compare what was reached with the controls a
 * user could act on, which walkTab turns into a list of problems. ringGain uses both sides,
 * focusing a widget and counting pixels in a grab. Nothing is stored between calls, but tabCycle,
 * walkTab and ringGain leave the focus moved.
 */
#include "mv_test/screen_checks.h"

#include "app/ui/widgets/kit.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QHash>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QTextEdit>
#include <QWidget>

#include <cmath>

namespace mv::test {

namespace {

// Undoes the sRGB curve for each channel, then weighs them. The weights add up to 1, so black
// gives 0 and white gives 1.
double luminance(const QColor &c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Sum of the three channel differences, from 0 to 765, with alpha ignored. White against (225,
// 225, 225) is 90, which a "> 90" test still takes as background.
int distance(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// cursor() falls back to the parent's cursor, so without the attribute test every plain child of a
// clickable view would count as clickable too.
bool pointingHand(const QWidget *w)
{
    return w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor;
}

// The widget a click on `w` acts through: a scroll area acts through its viewport.
const QWidget *controlOf(const QWidget *w)
{
    if (const QWidget *p = w->parentWidget())
        if (auto *area = qobject_cast<const QAbstractScrollArea *>(p); area && area->viewport() == w)
            return area;
    return w;
}

bool standardControl(const QWidget *w)
{
    // A scroll bar is also a QAbstractSlider, so it must be turned away before the last test
    // accepts it.
    if (qobject_cast<const QScrollBar *>(w))
        return false;
    // A field's own parts (its clear button) are the field.
    if (w->parentWidget() && qobject_cast<const QLineEdit *>(w->parentWidget()))
        return false;
    if (auto *edit = qobject_cast<const QLineEdit *>(w)) {
        // The editor inside a drop-down or a spin box is that control.
        for (const QWidget *p = w->parentWidget(); p; p = p->parentWidget())
            if (qobject_cast<const QComboBox *>(p) || qobject_cast<const QAbstractSpinBox *>(p))
                return false;
        return !edit->isReadOnly();
    }
    if (auto *text = qobject_cast<const QPlainTextEdit *>(w))
        return !text->isReadOnly();
    if (auto *text = qobject_cast<const QTextEdit *>(w))
        return !text->isReadOnly();
    return qobject_cast<const QAbstractButton *>(w) || qobject_cast<const QComboBox *>(w) ||
           qobject_cast<const QAbstractSlider *>(w) || qobject_cast<const QAbstractSpinBox *>(w);
}

// Climbs from `w` to the direct child of `ancestor` that holds it, which may be `w` itself; null
// when `ancestor` is not above `w`.
const QWidget *childOn(const QWidget *ancestor, const QWidget *w)
{
    const QWidget *c = w;
    while (c && c->parentWidget() != ancestor)
        c = c->parentWidget();
    return c;
}

} // namespace

double contrastRatio(const QColor &a, const QColor &b)
{
    double la = luminance(a), lb = luminance(b);
    if (la < lb)
        std::swap(la, lb);
    // The ratio runs from 1 for equal colours to 1.05 / 0.05 = 21 for black and white; the 0.05
    // also keeps the divisor above zero.
    return (la + 0.05) / (lb + 0.05);
}

QRect rectIn(const QWidget *w, const QWidget *window)
{
    return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

// Exact colours are counted, so a flat fill wins over smoothed text, whose pixels spread over many
// shades. A rectangle outside the picture gives transparent black, and a tie has no fixed winner.
QColor commonest(const QImage &image, const QRect &rect)
{
    QHash<QRgb, int> counts;
    const QRect r = rect.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return QColor::fromRgba(best);
}

// The tolerance holds for each channel alone, limits included: with 24, a channel of 100 accepts
// 76 to 124.
int countNear(const QImage &image, const QRect &rect, const QColor &colour, int tolerance)
{
    int n = 0;
    const QRect r = rect.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
                std::abs(c.blue() - colour.blue()) <= tolerance)
                ++n;
        }
    return n;
}

QRect inkRect(const QImage &image, const QRect &rect, int threshold)
{
    const QColor fill = commonest(image, rect);
    const QRect r = rect.intersected(image.rect());
    QRect ink;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (distance(image.pixelColor(x, y), fill) > threshold)
                ink |= QRect(x, y, 1, 1);
    return ink;
}

// Free columns between an icon and its text. Only the middle half of the height is read, and 3 px
// at either side are skipped, so that borders are less likely to count as ink. With first ink at
// column 10, `iconPx` 16, last icon ink at 24 and text from 33, the gap is 33 - 24 - 1 = 8. It is
// -1 when no ink follows the icon.
int iconTextGap(const QImage &image, const QRect &rect, int iconPx)
{
    const QColor fill = commonest(image, rect);
    const int top = rect.top() + rect.height() / 4, bottom = rect.bottom() - rect.height() / 4;
    auto inked = [&](int x) {
        for (int y = top; y <= bottom; ++y)
            if (distance(image.pixelColor(x, y), fill) > 90)
                return true;
        return false;
    };
    int x = rect.left() + 3;
    const int end = rect.right() - 3;
    while (x <= end && !inked(x))
        ++x;
    int iconEnd = x;
    // The last inked column within `iconPx` ends the icon, so blank columns inside its drawing do
    // not.
    for (int i = x; i <= end && i < x + iconPx; ++i)
        if (inked(i))
            iconEnd = i;
    x = iconEnd + 1;
    while (x <= end && !inked(x))
        ++x;
    return x > end ? -1 : x - iconEnd - 1;
}

// Smoothed edges are blends with the background, so the pixel farthest from it stands for the text
// colour. A rectangle of one colour gives 1.
double textContrast(const QImage &image, const QRect &rect)
{
    const QColor background = commonest(image, rect);
    QColor ink = background;
    int far = 0;
    const QRect r = rect.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (const int d = distance(c, background); d > far) {
                far = d;
                ink = c;
            }
        }
    return contrastRatio(background, ink);
}

// `start` is listed only if Tab lands on it. The walk ends when the focus is lost, a widget comes
// up again or `limit` presses are done, so a widget that keeps Tab for itself cannot hold it up.
QList<QWidget *> tabCycle(QWidget *start, int limit)
{
    QList<QWidget *> seen;
    start->setFocus(Qt::OtherFocusReason);
    for (int i = 0; i < limit; ++i) {
        QWidget *at = QApplication::focusWidget();
        QTest::keyClick(at ? at : start->window(), Qt::Key_Tab);
        QWidget *now = QApplication::focusWidget();
        if (!now || seen.contains(now))
            break;
        seen << now;
    }
    return seen;
}

QList<QWidget *> actionableControls(const QWidget *scope)
{
    QList<QWidget *> out;
    QSet<const QWidget *> taken;
    for (QWidget *w : scope->findChildren<QWidget *>()) {
        if (!w->isVisible() || !w->isEnabled())
            continue;
        if (!standardControl(w) && !pointingHand(w))
            continue;
        auto *control = const_cast<QWidget *>(controlOf(w));
        if (taken.contains(control))
            continue;
        // Inside a clickable painted view: the same control as that view.
        bool nested = false;
        // Only a widget with its own hand cursor is folded into a clickable view; a standard
        // control without one stays separate. The climb stops before `scope`, whose own cursor
        // therefore hides nothing.
        if (pointingHand(w))
            for (const QWidget *p = control->parentWidget(); p && p != scope; p = p->parentWidget())
                if (pointingHand(p)) {
                    nested = true;
                    break;
                }
        if (nested)
            continue;
        taken.insert(control);
        out << control;
    }
    return out;
}

bool readsAfter(const QWidget *a, const QWidget *b)
{
    if (a == b)
        return false;
    if (a->isAncestorOf(b))
        return true;
    if (b->isAncestorOf(a))
        return false;
    const QWidget *common = a->parentWidget();
    while (common && !common->isAncestorOf(b))
        common = common->parentWidget();
    if (!common)
        return false;
    // Geometry is relative to the parent, so the two are compared through their siblings under the
    // nearest common ancestor.
    const QRect ra = childOn(common, a)->geometry(), rb = childOn(common, b)->geometry();
    constexpr int slack = 2;
    // bottom() is the last row inside the box. With `a` on rows 0 to 19, a `b` starting at 17
    // still counts as below it, so an overlap of 3 rows is allowed.
    if (rb.top() >= ra.bottom() - slack)
        return true;
    if (ra.top() >= rb.bottom() - slack)
        return false;
    // Side by side; or one over the other (a bar over a full-page view): the top one,
    // then the smaller, first.
    if (rb.center().x() != ra.center().x())
        return rb.center().x() > ra.center().x();
    if (rb.top() != ra.top())
        return rb.top() > ra.top();
    return rb.height() > ra.height();
}

// The 6 px margin takes in a ring drawn outside the widget's edge.
int accentAround(const QImage &image, const QRect &rect, const QColor &accent)
{
    return countNear(image, rect.adjusted(-6, -6, 6, 6), accent, 24);
}

// Accent pixels that keyboard focus adds over mouse focus. Subtracting cancels accent colour the
// widget shows either way: 40 after a click and 260 after Tab give 220. A ring drawn in both cases
// gains about nothing.
int ringGain(QWidget *w, const QColor &accent)
{
    QWidget *window = w->window();
    const QRect at = rectIn(w, window);
    // Focused anew each time: a widget that has the focus already gets no news of it.
    w->clearFocus();
    w->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
    const int clicked = accentAround(window->grab().toImage().convertToFormat(QImage::Format_ARGB32), at, accent);
    w->clearFocus();
    w->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    const int keyed = accentAround(window->grab().toImage().convertToFormat(QImage::Format_ARGB32), at, accent);
    return keyed - clicked;
}

QString describe(const QWidget *w)
{
    if (!w)
        return QStringLiteral("(none)");
    QString text;
    if (auto *b = qobject_cast<const QAbstractButton *>(w))
        text = b->text();
    if (text.isEmpty())
        text = w->accessibleName();
    // A label's own text replaces even its accessible name.
    if (auto *l = qobject_cast<const TextLabel *>(w))
        text = l->text();
    if (text.isEmpty())
        for (const TextLabel *l : w->findChildren<TextLabel *>())
            if (!l->text().isEmpty()) {
                text = l->text();
                break;
            }
    return QStringLiteral("%1 \"%2\" %3").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text);
}

TabWalk walkTab(QWidget *scope)
{
    TabWalk walk;
    // Tab goes round the whole window, so stops outside `scope` are dropped, as is `scope` itself.
    for (QWidget *w : tabCycle(scope))
        if (scope->isAncestorOf(w))
            walk.reached << w;
    for (QWidget *control : actionableControls(scope)) {
        bool reached = false;
        // Focus on a part inside a control, such as a spin box's editor, counts as reaching the
        // control.
        for (QWidget *w : walk.reached)
            reached = reached || w == control || control->isAncestorOf(w);
        if (!reached)
            walk.problems << QStringLiteral("never reached: ") + describe(control);
    }
    for (int i = 1; i < walk.reached.size(); ++i)
        if (!readsAfter(walk.reached[i - 1], walk.reached[i]))
            walk.problems << QStringLiteral("out of reading order: ") + describe(walk.reached[i - 1]) +
                                 QStringLiteral(" before ") + describe(walk.reached[i]);
    return walk;
}

// Runs of neighbouring rows with ink, both ends included: ink on rows 5 to 9 and 14 to 18 gives
// {5, 9} and {14, 18}. A single blank row starts a new run.
QList<QPair<int, int>> inkRows(const QImage &image, const QRect &rect, int threshold)
{
    const QColor fill = commonest(image, rect);
    const QRect r = rect.intersected(image.rect());
    QList<QPair<int, int>> rows;
    bool inRun = false;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        bool inked = false;
        for (int x = r.left(); x <= r.right() && !inked; ++x)
            inked = distance(image.pixelColor(x, y), fill) > threshold;
        if (inked && !inRun)
            rows.append({y, y});
        else if (inked)
            rows.last().second = y;
        inRun = inked;
    }
    return rows;
}

} // namespace mv::test
