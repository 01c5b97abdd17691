#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

namespace mv::photolib {

// File names on this system are bytes; the library's ids and names are QString. The
// mapping keeps every name apart and comes back to the same bytes: valid UTF-8 reads
// as itself, and each byte that is not part of a valid UTF-8 sequence becomes the
// lone surrogate U+DC00 + byte (U+DC80..U+DCFF), which decoding valid UTF-8 never
// yields. So "dup\xff.jpg" and "dup\xfe.jpg" stay two names.
QString nameFromNative(QByteArrayView bytes);

// The bytes `name` stands for; none when no file name maps to it (NUL, a lone surrogate
// other than an escaped byte, or escaped bytes that together are valid UTF-8 and would
// read back as text).
std::optional<QByteArray> nativeName(QStringView name);

// Whether `name` holds escaped bytes, i.e. the file system's name is not UTF-8.
bool holdsRawBytes(QStringView name);

// `name` for people: each escaped byte shows as U+FFFD.
QString readableName(QStringView name);

// `bytes` for a log line: printable text as it is; backslash, control characters,
// DEL, C1 controls and bytes that are not UTF-8 as escapes ("\n", "\x01", "\xff",
// "\u0085").
QString escapedName(QByteArrayView bytes);

} // namespace mv::photolib
