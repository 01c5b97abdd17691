#pragma once

#include "app/core/errors.h"
#include "app/data/models/json.h"
#include "app/services/transport/cloud/service_wait.h"
#include "app/services/transport/http/http_types.h"

#include <QString>
#include <QStringList>

#include <optional>

// The pieces of the Drive API v3 that the destination reads and writes, apart from
// the transport itself.
namespace mv::drive {

inline constexpr const char *kFolderType = "application/vnd.google-apps.folder";

// What Drive refused, printed as "Drive: <its message>" (or exactly `text` where the
// transport words the failure itself); the status is kept for callers that look.
class DriveError : public WordedHttpError {
public:
    using WordedHttpError::WordedHttpError;
};

// An answer as a JSON object: below 300 its body (an empty one gives an empty
// object); from 300 up a DriveError with the message of its "error" object, or
// "HTTP <status>" when there is none. A success whose body is no JSON object is a
// FormatError.
Json answerObject(const HttpResponse &response);

// When an answer means "not now", the start of a sentence saying so: a rate limit
// (429, or 403 for the user's or the project's request rate), and with
// `serverErrors` a 500, 502, 503 or 504. None for every other answer.
std::optional<QString> notNow(const HttpResponse &response, bool serverErrors);

// Text for a search query between single quotes: "\" doubled first, then "'"
// escaped with "\".
QString escapeQuery(const QString &text);

// The offset after the bytes Drive holds, from a 308's Range header "bytes=0-<n>":
// n + 1; 0 without one.
qint64 rangeEnd(const HttpResponse &response);

// Splits at the last "/": (folder part, name); the folder part is empty without a "/".
std::pair<QString, QString> splitPath(const QString &path);

// The folders of a base path: its segments that are not blank (kept as they are),
// or "Murnavelle" when none is left.
QStringList baseSegments(const QString &basePath);

// One resumable upload at Drive: its session address and the size of the file.
struct DriveSession {
    QString uri;
    qint64 size = 0;

    // {"drive":1,"uri":…,"size":…}
    QString toToken() const;
    // None for anything but a token of this form.
    static std::optional<DriveSession> fromToken(const std::optional<QString> &token);
};

} // namespace mv::drive
