#pragma once

#include "app/ui/widgets/kit.h"

class QPushButton;

namespace mv {

// Shows `icon` before the button's text, in the palette colour `role` of wherever
// the button is shown (redrawn when that changes).
void setButtonIcon(QPushButton *button, KitIcon icon, ColorRole role);
// While busy, a spinning ring turns in the icon's place (a button given an icon by
// setButtonIcon); call it again after the button's text changes.
void setButtonBusy(QPushButton *button, bool busy);

} // namespace mv
