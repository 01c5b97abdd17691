#pragma once

#include "clock/timestamp.h"

#include <QStringView>

#include <optional>

namespace mv {

// Reads an ISO-8601 date-time into a Timestamp:
//   yyyy-MM-ddTHH:mm:ss[.f…] [Z | ±hh:mm]
// with 1 to 6 fraction digits. Without a zone the text is local time (as written by
// Timestamp::toLocalIso); with one it names its own offset. Anything else, or a field
// out of range, gives none.
std::optional<Timestamp> parseIsoTimestamp(QStringView text);

} // namespace mv
