/*
 * Holds one process-wide messenger pointer in an atomic, without owning what it names.
 */
#include "app/core/channels.h"

#include <atomic>

namespace mv {
namespace {
std::atomic<BinaryMessenger *> g_messenger{nullptr};
}

void setAppMessenger(BinaryMessenger *messenger) { g_messenger = messenger; }
BinaryMessenger *appMessenger() { return g_messenger.load(); }

} // namespace mv
