#include "app/ui/targets/editor_page.h"

#include "app/ui/widgets/kit.h"

#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/stock.h"

#include <QBoxLayout>
#include <QFrame>
#include <QPushButton>
#include <QScrollArea>

namespace mv {

QHBoxLayout *layOutEditorPage(QWidget *page, QWidget *body)
{
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(new ContentWidth(body, ContentWidths::editor));
    outer->addWidget(scroll, 1);
    auto *divider = new DividerLine;
    divider->setObjectName(QStringLiteral("divider"));
    // The bar below the divider stays clear of messages.
    divider->setProperty(SnackBarHost::kKeepClearProperty, true);
    outer->addWidget(divider);
    // The line spans the window; the buttons stand in the form's column, their edges
    // on the form's.
    auto *buttons = new QWidget;
    buttons->setObjectName(QStringLiteral("editorBar"));
    auto *bar = new QHBoxLayout(buttons);
    bar->setContentsMargins(20, 12, 20, 16);
    bar->setSpacing(12);
    outer->addWidget(new ContentWidth(buttons, ContentWidths::editor));
    return bar;
}

} // namespace mv
