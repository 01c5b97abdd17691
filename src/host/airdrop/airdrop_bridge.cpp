/*
 * Answers the two AirDrop methods at once and keeps no state; true means the call was answered,
 * false leaves any other method to the caller.
 */
#include "host/airdrop/airdrop_bridge.h"

#include "app/core/platform_texts.h"

#include <algorithm>

namespace mv::host {

bool AirDropBridge::handle(const MethodCall &call, const MethodResult &result) {
    if (call.method == QLatin1String("airdrop.available")) {
        result.success(false);
        return true;
    }
    if (call.method == QLatin1String("airdrop.send")) {
        const ValueList *paths = call.arguments["paths"].list();
        // The empty list needs its own test, since all_of holds for an empty range.
        if (!paths || paths->empty() ||
            !std::all_of(paths->begin(), paths->end(), [](const Value &p) { return p.isString(); })) {
            result.error(QStringLiteral("args"), QStringLiteral("paths are required"));
            return true;
        }
        result.error(QStringLiteral("unavailable"), platform_texts::kAirDropUnavailable.toString());
        return true;
    }
    return false;
}

} // namespace mv::host
