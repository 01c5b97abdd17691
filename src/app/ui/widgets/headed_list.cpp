#include "app/ui/widgets/headed_list.h"

#include <QApplication>
#include <QEvent>
#include <QScrollBar>

#include <algorithm>

namespace mv {
namespace {

// Room kept around a focused control scrolled into view.
constexpr int kRevealMargin = 8;

} // namespace

HeadedList::HeadedList(QWidget *parent) : QListView(parent)
{
    // The bar's strip is always kept, shown or not: the header's height follows the
    // width it is given, and a bar that came and went with the range would change that
    // width, then the height, then the range again, without end. The list lays its
    // rows out (and sets the range from them alone) before the header is counted, so
    // a bar shown as needed would flip on every layout. With nothing to scroll the
    // style draws no thumb.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (now && m_header && m_header->isAncestorOf(now))
            reveal(now);
    });
}

HeadedList::~HeadedList() = default;

void HeadedList::setHeader(QWidget *header)
{
    if (m_header == header)
        return;
    if (m_header) {
        m_header->removeEventFilter(this);
        m_header->deleteLater();
    }
    m_header = header;
    m_headerHeight = 0;
    if (m_header) {
        m_header->setParent(viewport());
        m_header->installEventFilter(this);
        m_header->show();
        placeHeader();
    }
    updateGeometries();
    viewport()->update();
}

int HeadedList::verticalOffset() const { return QListView::verticalOffset() - m_headerHeight; }

void HeadedList::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    const QRect r = visualRect(index);
    if (!r.isValid())
        return;
    const int height = viewport()->height();
    QScrollBar *bar = verticalScrollBar();
    int value = bar->value();
    switch (hint) {
    case PositionAtTop: value += r.top(); break;
    case PositionAtBottom: value += r.bottom() + 1 - height; break;
    case PositionAtCenter: value += r.center().y() - height / 2; break;
    case EnsureVisible:
        if (r.top() < 0)
            value += r.top();
        else if (r.bottom() + 1 > height)
            value += std::min(r.top(), r.bottom() + 1 - height);
        break;
    }
    bar->setValue(value);
}

void HeadedList::updateGeometries()
{
    QListView::updateGeometries();
    placeHeader();
    // The rows' range, and the header's height above them.
    const int rows = model() ? model()->rowCount(rootIndex()) : 0;
    const int content = rows > 0 ? contentsSize().height() : 0;
    QScrollBar *bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    bar->setRange(0, std::max(0, content + m_headerHeight - viewport()->height()));
}

void HeadedList::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    placeHeader();
}

void HeadedList::resizeEvent(QResizeEvent *e)
{
    QListView::resizeEvent(e);
    const int before = m_headerHeight;
    placeHeader();
    if (m_headerHeight != before)
        updateGeometries();
}

bool HeadedList::eventFilter(QObject *watched, QEvent *event)
{
    // The header's layout changed (a panel shown, a text wrapped anew): its height may too.
    if (watched == m_header && event->type() == QEvent::LayoutRequest) {
        const int before = m_headerHeight;
        placeHeader();
        if (m_headerHeight != before) {
            updateGeometries();
            viewport()->update();
        }
    }
    return QListView::eventFilter(watched, event);
}

void HeadedList::placeHeader()
{
    if (!m_header)
        return;
    const int width = viewport()->width();
    int height = m_header->heightForWidth(width);
    if (height < 0)
        height = m_header->sizeHint().height();
    m_headerHeight = std::max(0, height);
    const QRect place(0, -verticalScrollBar()->value(), width, m_headerHeight);
    if (m_header->geometry() != place)
        m_header->setGeometry(place);
}

void HeadedList::reveal(QWidget *focused)
{
    const QRect r(focused->mapTo(viewport(), QPoint(0, 0)), focused->size());
    QScrollBar *bar = verticalScrollBar();
    if (r.top() < 0)
        bar->setValue(bar->value() + r.top() - kRevealMargin);
    else if (r.bottom() + 1 > viewport()->height())
        bar->setValue(bar->value() + std::min(r.top() - kRevealMargin, r.bottom() + 1 + kRevealMargin - viewport()->height()));
}

} // namespace mv
