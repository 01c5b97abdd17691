#pragma once

#include "app/services/explorer/explorer_entry.h"
#include "engine/value.h"

#include <optional>

namespace mv {

// True only for the value true: a text "true" or a 1 is not a flag.
inline bool flagValue(const Value &value) { return value.boolean().value_or(false); }

// An integer that fits an int; none for any other value.
std::optional<int> intValue(const Value &value);

// Milliseconds since 1970 as an integer; none for any other value.
std::optional<Timestamp> msTimestamp(const Value &value);

// An item map of a camera bridge or phone link: "name" and "path" (texts, required:
// BadHostValue otherwise), "dir", "size", "modified", "count". With `details`, also
// "created", "width", "height" and "duration" (any number, seconds).
ExplorerEntry entryFromHostItem(const Value &item, bool details);

} // namespace mv
