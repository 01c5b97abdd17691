#include "host/volumes/deadline.h"

#include <map>

namespace mv::host::volumes {
namespace {
std::mutex stuckMutex;
// Calls past their limit, by key; lives on while threads may still be stuck at exit.
std::map<QByteArray, int> &stuckCalls() {
    static auto *calls = new std::map<QByteArray, int>;
    return *calls;
}
} // namespace

bool Deadline::stuck(const QByteArray &key) {
    std::lock_guard lock(stuckMutex);
    return stuckCalls().count(key) != 0;
}

void Deadline::markStuck(const QByteArray &key) {
    std::lock_guard lock(stuckMutex);
    ++stuckCalls()[key];
}

void Deadline::unstuck(const QByteArray &key) {
    std::lock_guard lock(stuckMutex);
    auto it = stuckCalls().find(key);
    if (it != stuckCalls().end() && --it->second <= 0)
        stuckCalls().erase(it);
}

} // namespace mv::host::volumes
