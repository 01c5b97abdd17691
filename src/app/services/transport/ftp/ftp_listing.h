#pragma once

#include "app/services/transport/transport.h"
#include "clock/timestamp.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace mv::ftp {

// One line of a machine listing (MLSD, RFC 3659: "fact=value;… name", times in
// UTC). None for the folder's own "." and "..", types other than a file, a folder
// or a link, and lines that cannot be read.
std::optional<RemoteEntry> parseMachineLine(QByteArrayView line);

// One line of a LIST reply in the form of `ls -l` ("-rw-r--r-- 1 owner group 123
// May 01 09:03 name"): a link's " -> target" is cut, times are read as UTC, and a
// date without a year is in the latest year that puts it at most a day after
// `now`. None for other types and unreadable lines ("total 12").
std::optional<RemoteEntry> parseListLine(QByteArrayView line, Timestamp now);

// Every entry of a listing, in its order; `machine` for MLSD, else LIST.
QList<RemoteEntry> parseListing(const QByteArray &listing, bool machine, Timestamp now);

} // namespace mv::ftp
