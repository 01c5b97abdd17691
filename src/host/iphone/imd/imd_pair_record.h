#pragma once

// A new pair record for a phone: a root certificate of this computer's own, a host
// certificate and the phone's certificate for its public key, both signed by the root.

#include "host/usbmux/plist_node.h"

#include <optional>
#include <string>
#include <string_view>

namespace mv::host::iphone {

struct NewPairRecord {
    // What the muxer keeps, private keys included.
    usbmux::Plist full;
    // What the phone is shown: the certificates and ids, never a private key.
    usbmux::Plist forPhone;
};

// None when `devicePublicKey` (PEM, as lockdown gives it) is not an RSA key.
std::optional<NewPairRecord> makePairRecord(std::string_view devicePublicKey, const std::string &systemBuid);

// The fields of a kept record the phone is shown (no private key); none without a HostID.
usbmux::Plist recordForPhone(plist_t full);

} // namespace mv::host::iphone
