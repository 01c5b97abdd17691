#pragma once

// App's preference keys all carry this prefix; the host's own keys carry none. The
// one-time migration out of the old sandbox container copies only prefixed keys, so
// both sides must use this one constant.
namespace mv {
inline constexpr char kPreferenceKeyPrefix[] = "murnavelle.";
} // namespace mv
