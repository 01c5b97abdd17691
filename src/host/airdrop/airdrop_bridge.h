#pragma once

#include "host/system_bridge.h"

namespace mv::host {

// The AirDrop methods of "murnavelle/macos". There is no AirDrop on Linux: "available"
// answers false and every well-formed "send" is refused as "unavailable", so App never
// offers AirDrop as a destination. Nothing is watched, touched or sent as an event.
class AirDropBridge : public SystemBridge {
public:
    bool handle(const MethodCall &call, const MethodResult &result) override;
};

} // namespace mv::host
