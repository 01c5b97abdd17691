#pragma once

namespace mv {
class BinaryMessenger;
}

namespace mv::host {

// The host's system channel. Until its bridges are plugged in it answers every
// method "not implemented".
class MacSystemBridge {
public:
    static void registerBridge(BinaryMessenger *messenger);
};

} // namespace mv::host
