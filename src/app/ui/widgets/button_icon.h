#pragma once

#include "app/ui/widgets/kit.h"

class QPushButton;

namespace mv {

// Shows `icon` before the button's text, in the palette colour `role` of wherever
// the button is shown (redrawn when that changes).
void setButtonIcon(QPushButton *button, KitIcon icon, ColorRole role);

} // namespace mv
