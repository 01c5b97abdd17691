#pragma once

// A box that keeps its child at most `max` wide, centred, over the full height:
// the tabs' lists on wide windows.

#include <QHBoxLayout>
#include <QWidget>

namespace mv {

class ListWidth : public QWidget {
public:
    ListWidth(QWidget *child, int max)
    {
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->addStretch(0);
        child->setMaximumWidth(max);
        row->addWidget(child, 1);
        row->addStretch(0);
    }
};

} // namespace mv
