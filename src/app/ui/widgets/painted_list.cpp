#include "app/ui/widgets/painted_list.h"

#include <QListView>

namespace mv {

void preparePaintedList(QListView *list, bool uniformRows)
{
    list->setFrameShape(QFrame::NoFrame);
    list->setUniformItemSizes(uniformRows);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Rows of varying height follow the width they are given.
    list->setResizeMode(QListView::Adjust);
    list->viewport()->setAutoFillBackground(false);
}

} // namespace mv
