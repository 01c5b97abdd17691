#pragma once

// The frame of the destination screens' editor pages: the body scrolls in the
// editor column, a bar of buttons stays fixed under a divider.

#include "app/ui/widgets/kit.h"

class QHBoxLayout;
class QPushButton;
class QWidget;

namespace mv {

// Shows `icon` before the button's text, in the palette colour `role` of wherever
// the button is shown (redrawn when that changes).
void setButtonIcon(QPushButton *button, KitIcon icon, ColorRole role);

// Lays `body` out on `page` (which has no layout yet); answers the bar's layout.
QHBoxLayout *layOutEditorPage(QWidget *page, QWidget *body);

} // namespace mv
