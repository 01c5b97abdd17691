#pragma once

// Options of the full-window layers (overlays.h).

namespace mv {

class ModalLayer;

// A layer that is not dismissible ignores Escape and clicks on its scrim: work under
// way that only its own buttons may stop. Layers are dismissible unless told.
void setDismissible(ModalLayer *layer, bool on);
bool dismissible(const ModalLayer *layer);

} // namespace mv
