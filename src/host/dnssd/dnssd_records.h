#pragma once

#include "engine/value.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace mv::host {

// The longest "key=value" entry a TXT record can hold: one length byte each.
inline constexpr int kMaxTxtEntry = 255;

// The host a service is reached at, from its IPv4 addresses in the order they were
// resolved: the first that is not link-local (169.254.x.x), else the first one;
// none when there is no IPv4 address (anything not a dotted quad is passed over).
std::optional<QString> pickAddress(const QStringList &addresses);

// The TXT entries ("key=value", UTF-8) of a map of texts, in the map's order. A
// value that is not such a map gives no entries; so does a map with an entry that
// no TXT record can carry (longer than 255 bytes, an empty key or one holding
// "="): the whole record is then empty rather than partly published.
std::vector<QByteArray> txtEntries(const Value &txt);

// The map of texts a TXT record carries. An entry without "=" is a key with an
// empty value; a key or value that is not valid UTF-8 is left out, and of a key
// given twice the first one counts.
ValueMap txtMap(const std::vector<QByteArray> &entries);

} // namespace mv::host
