#pragma once

// The box layouts the kit's views are built of: no spacing, given margins.

#include <QBoxLayout>

namespace mv::kit {

inline QHBoxLayout *row(QWidget *owner, int l, int t, int r, int b)
{
    auto *lay = new QHBoxLayout(owner);
    lay->setContentsMargins(l, t, r, b);
    lay->setSpacing(0);
    return lay;
}

inline QVBoxLayout *column(int spacing = 0)
{
    auto *lay = new QVBoxLayout;
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(spacing);
    return lay;
}

} // namespace mv::kit
