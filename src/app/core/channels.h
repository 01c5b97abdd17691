#pragma once

#include "engine/messenger.h"

namespace mv {

// App's end of the channel layer, set once by App's entry point (or by a test).
void setAppMessenger(BinaryMessenger *messenger);
BinaryMessenger *appMessenger();

} // namespace mv
