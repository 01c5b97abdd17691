#pragma once

namespace mv {

// Enter and Return press the focused button, as Space does: Qt gives push buttons
// those keys only inside its own dialogs. For every themed window; once per process.
void installEnterPresses();

} // namespace mv
