#pragma once

// Texts that name the computer the program runs on, in their Linux wording. App and
// the host both show them, so they live here once.
namespace mv::texts {

// The answer of "airdrop.send" on a computer without AirDrop.
inline constexpr const char kAirDropUnavailable[] = "AirDrop isn\u2019t available on this computer";

} // namespace mv::texts
