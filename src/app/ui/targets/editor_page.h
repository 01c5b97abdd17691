#pragma once

// The frame of the destination screens' editor pages: the body scrolls in the
// editor column, a bar of buttons stays fixed under a divider.

#include "app/ui/widgets/button_icon.h"
#include "app/ui/widgets/kit.h"

class QHBoxLayout;
class QPushButton;
class QWidget;

namespace mv {

// Lays `body` out on `page` (which has no layout yet); answers the bar's layout.
QHBoxLayout *layOutEditorPage(QWidget *page, QWidget *body);

} // namespace mv
