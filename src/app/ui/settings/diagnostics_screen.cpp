/*
 * Shows the log as a scrolling list, with copy and clear in the page's own bar. LogListModel feeds
 * a QListView, and LogRowDelegate measures and paints an entry: time, coloured bar, level mark,
 * tag and wrapped message. sizeHint and paint work out the text width separately and have to
 * agree, or messages are cut off. A stack under the bar swaps between a note and the list,
 * depending on whether the model has rows.
 */
#include "app/ui/settings/diagnostics_screen.h"

#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/painted_list.h"
#include "app/ui/widgets/stock.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QListView>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace mv {
namespace {

constexpr char16_t kCopyGlyph = 0xe14d, kDeleteGlyph = 0xe872;

} // namespace

LogRowDelegate::LogRowDelegate(QListView *view) : QStyledItemDelegate(view), m_view(view) {}

// The return after the switch serves a value outside the enum, which is possible because paint
// casts a plain int from the model. Such an entry looks like a debug one, here and in levelGlyph.
Argb LogRowDelegate::levelColor(const AppPalette &palette, LogLevel level)
{
    switch (level) {
    case LogLevel::debug: return palette.faint;
    case LogLevel::info: return palette.accent;
    case LogLevel::warn: return palette.warning;
    case LogLevel::error: return palette.danger;
    }
    return palette.faint;
}

IconGlyph LogRowDelegate::levelGlyph(LogLevel level)
{
    // A shape per level: a bug, a ring round an "i", a solid triangle, a solid disc.
    switch (level) {
    case LogLevel::debug: return 0xe868;
    case LogLevel::info: return 0xe88f;
    case LogLevel::warn: return 0xe002;
    case LogLevel::error: return 0xe000;
    }
    return 0xe868;
}

TextStyle LogRowDelegate::timeStyle() { return AppText::mono.withSize(10.5); }

TextStyle LogRowDelegate::tagStyle() { return AppText::labelStrong.withSize(9); }

// Used for measuring in messageHeight and for drawing in paint; two different styles would wrap
// the text at different places.
TextStyle LogRowDelegate::messageStyle()
{
    TextStyle s = AppText::mono.withSize(11.5).withWeight(400);
    s.lineHeight = 1.4;
    return s;
}

// Caches wrapped heights by sequence number rather than by row, as rows shift when old entries
// leave the log. This relies on a number keeping its message. A new width makes the stored heights
// wrong, so the cache is emptied.
double LogRowDelegate::messageHeight(const QModelIndex &index, int width) const
{
    if (width != m_heightsWidth) {
        m_heights.clear();
        m_heightsWidth = width;
    }
    const qint64 seq = index.data(LogListModel::SeqRole).toLongLong();
    auto it = m_heights.constFind(seq);
    if (it != m_heights.constEnd())
        return *it;
    // Pruning waits until twice the capacity is held, so the full scan is rare. If kCapacity were
    // 1000 and the newest number measured 2000, entries up to 1000 would go and 1001 to 2000 would
    // stay.
    if (m_heights.size() >= 2 * Log::kCapacity) {
        // The log keeps only its newest entries: an older one is never asked for again.
        const qint64 oldestKept = m_newestSeq - Log::kCapacity;
        m_heights.removeIf([oldestKept](const auto &h) { return h.key() <= oldestKept; });
    }
    m_newestSeq = std::max(m_newestSeq, seq);
    const double h = measureText(index.data().toString(), messageStyle(), width, 0).height();
    m_heights.insert(seq, h);
    return h;
}

QSize LogRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The rows are as wide as the viewport (the view less its scroll bar): measured at
    // another width, a message could need one line more than its row holds.
    const int width = std::max(1, m_view->viewport()->width());
    // What is left beside both paddings, the time, the bar and the gap; paint gets the same value
    // from the row's rectangle. The floor of 40 is repeated there and keeps the width positive in
    // a very narrow view.
    const int textWidth = std::max(40, width - 2 * kPadX - kTimeWidth - kBarWidth - kGap);
    const double text = lineHeight(tagStyle()) + 2 + messageHeight(index, textWidth);
    // The taller of bar and text counts, rounded up so that a fraction of a pixel is not cut. The
    // final 1 is the line of pixels that paint fills with the divider.
    const int h = 2 * kPadY + int(std::ceil(std::max<double>(kBarHeight, text))) + 1;
    return {width, h};
}

void LogRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const AppPalette &c = AppColors::of(m_view);
    const QRect r = option.rect;
    const auto level = LogLevel(index.data(LogListModel::LevelRole).toInt());
    const QColor levelCol = argb(levelColor(c, level));
    // The view uses this painter for other rows too, so its state is put back at the end.
    p->save();
    const double x0 = r.left() + kPadX, y0 = r.top() + kPadY;
    const QString time = QDateTime::fromMSecsSinceEpoch(index.data(LogListModel::TimeRole).toLongLong())
                             .toString(QStringLiteral("HH:mm:ss"));
    drawText(*p, QRectF(x0, y0, kTimeWidth, lineHeight(timeStyle())), time, timeStyle(), argb(c.faint));
    const double barX = x0 + kTimeWidth;
    p->fillRect(QRectF(barX, y0, kBarWidth, kBarHeight), levelCol);
    const double textX = barX + kBarWidth + kGap;
    // QRect::right() is left plus width minus 1, hence the + 1: a row that starts at 0 and is 360
    // wide has a right() of 359.
    const double textW = std::max(40.0, r.right() + 1 - kPadX - textX);
    const double tagH = lineHeight(tagStyle());
    paintIcon(*p, QRectF(textX, y0 + (tagH - kMark) / 2, kMark, kMark), levelGlyph(level), kMark, levelCol);
    const double tagX = textX + kMark + kMarkGap;
    drawText(*p, QRectF(tagX, y0, std::max(1.0, textW - kMark - kMarkGap), tagH),
             index.data(LogListModel::TagRole).toString(), tagStyle(), levelCol);
    // The 2 is the gap that sizeHint adds between tag and message; change both together.
    const double msgY = y0 + lineHeight(tagStyle()) + 2;
    drawText(*p, QRectF(textX, msgY, textW, r.bottom() + 1 - msgY), index.data().toString(), messageStyle(),
             argb(c.muted), 0);
    p->fillRect(QRectF(r.left(), r.bottom(), r.width(), 1), argb(c.divider));
    p->restore();
}

DiagnosticsScreen::DiagnosticsScreen(QWidget *parent) : DiagnosticsScreen(Log::instance(), Clock::system(), parent) {}

DiagnosticsScreen::DiagnosticsScreen(Log &log, Clock &clock, QWidget *parent)
    : PaintedView(parent), m_model(new LogListModel(log, clock, this)), m_bar(new AppBar(title())),
      m_body(new QStackedWidget), m_empty(new MonoLabel(QStringLiteral("Nothing logged yet"))), m_list(new QListView)
{
    // The navigator's bar holds a title and a back button only: this page carries its own.
    setProperty(Navigator::kOwnBar, true);
    m_bar->setOnBack([this] {
        if (Navigator *nav = rootNavigator(this))
            nav->pop();
    });
    m_bar->addAction(kCopyGlyph, QStringLiteral("Copy log"), [this] { copyLog(); });
    m_bar->addAction(kDeleteGlyph, QStringLiteral("Clear"), [this] { clearLog(); });

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(m_bar);
    col->addWidget(m_body, 1);

    auto *emptyHolder = new QWidget;
    auto *emptyCol = new QVBoxLayout(emptyHolder);
    emptyCol->addStretch(1);
    emptyCol->addWidget(m_empty, 0, Qt::AlignHCenter);
    emptyCol->addStretch(1);
    // The note goes in first and the list second, because updateBody picks the page by index, 0 or
    // 1.
    m_body->addWidget(emptyHolder);

    preparePaintedList(m_list, false);
    // Wrapping a message is what a layout costs: a burst's new rows are measured a few
    // at a time over several loop turns rather than all in one.
    m_list->setLayoutMode(QListView::Batched);
    m_list->setBatchSize(20);
    m_list->setModel(m_model);
    // A view does not take ownership of its delegate, so the delegate is made a child of the list.
    m_list->setItemDelegate(new LogRowDelegate(m_list));
    m_body->addWidget(m_list);

    connect(m_model, &QAbstractItemModel::modelReset, this, &DiagnosticsScreen::updateBody);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &DiagnosticsScreen::updateBody);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &DiagnosticsScreen::updateBody);
    // The log may already hold entries when the page opens, and the signals connected above do not
    // tell of those.
    updateBody();
}

DiagnosticsScreen::~DiagnosticsScreen() = default;

bool DiagnosticsScreen::showsEmpty() const { return m_body->currentWidget() != m_list; }

void DiagnosticsScreen::updateBody()
{
    m_body->setCurrentIndex(m_model->rowCount() == 0 ? 0 : 1);
}

void DiagnosticsScreen::copyLog()
{
    QGuiApplication::clipboard()->setText(m_model->plainText());
    SnackBarHost::of(this)->show(QStringLiteral("Log copied to the clipboard"));
}

// The page is not refreshed by hand: updateBody runs from the model's signals.
void DiagnosticsScreen::clearLog() { m_model->clearLog(); }

void DiagnosticsScreen::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), argb(colors().background));
}

} // namespace mv
