/*
 * Stacks a small spinner over a line of text and keeps the pair in the vertical middle with equal
 * stretches above and below.
 */
#include "app/ui/albums/library_loading.h"

#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/spinner.h"

#include <QVBoxLayout>

namespace mv {

LibraryLoading::LibraryLoading(QWidget *parent) : PaintedView(parent)
{
    auto *col = new QVBoxLayout(this);
    col->addStretch(1);
    col->addWidget(new Spinner(18, 2), 0, Qt::AlignHCenter);
    col->addSpacing(16);
    col->addWidget(new TextLabel(QStringLiteral("Reading library"), AppText::label, &AppPalette::muted), 0,
                   Qt::AlignHCenter);
    col->addStretch(1);
}

} // namespace mv
