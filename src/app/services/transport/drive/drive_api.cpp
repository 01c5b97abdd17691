/*
 * Translates between Drive's wire formats and the values the transport works with, without sending
 * anything itself. Answers are first classed by `notNow`, which decides whether a request is worth
 * repeating, and then read by `answerObject`, which gives the JSON or throws. The other functions
 * prepare query text and paths, and carry a resumable upload across runs as a token. They keep no
 * state between calls.
 */
#include "app/services/transport/drive/drive_api.h"

#include "app/services/transport/cloud/json_fields.h"

#include <QRegularExpression>

namespace mv::drive {

// Parsing is told not to throw, so an HTML error page or a cut-off body gives a discarded value.
// For a refusal that value is simply skipped and the status stands in for the message.
Json answerObject(const HttpResponse &response) {
    const Json parsed = Json::parse(response.body.constData(), response.body.constData() + response.body.size(),
                                    nullptr, false);
    if (response.status < 300) {
        if (response.body.trimmed().isEmpty())
            return Json::object();
        if (parsed.is_discarded() || !parsed.is_object())
            throw FormatError(QStringLiteral("Drive answered something that is not a JSON object"),
                              QString::fromUtf8(response.body.left(200)));
        return parsed;
    }
    QString message = QStringLiteral("HTTP %1").arg(response.status);
    if (!parsed.is_discarded() && parsed.is_object()) {
        const Json *error = json::find(parsed, "error");
        if (error && error->is_object()) {
            if (const std::optional<QString> text = jsonfield::text(*error, "message"))
                message = *text;
        }
    }
    throw DriveError(QStringLiteral("Drive: ") + message, response.status);
}

std::optional<QString> notNow(const HttpResponse &response, bool serverErrors) {
    bool limited = response.status == 429;
    // Drive also uses 403 for missing permissions, which no waiting cures, so the body's reasons
    // decide. One matching entry in `errors` is enough; a 403 without a readable list is not a
    // rate limit.
    if (response.status == 403) {
        const Json parsed = Json::parse(response.body.constData(), response.body.constData() + response.body.size(),
                                        nullptr, false);
        const Json *error = parsed.is_object() ? json::find(parsed, "error") : nullptr;
        const Json *errors = error && error->is_object() ? json::find(*error, "errors") : nullptr;
        if (errors && errors->is_array()) {
            for (const Json &entry : *errors) {
                const std::optional<QString> reason = jsonfield::text(entry, "reason");
                limited = limited || reason == QLatin1String("userRateLimitExceeded") ||
                          reason == QLatin1String("rateLimitExceeded");
            }
        }
    }
    if (limited)
        return QStringLiteral("Google Drive is limiting how many requests Murnavelle may send");
    const int s = response.status;
    if (serverErrors && (s == 500 || s == 502 || s == 503 || s == 504))
        return QStringLiteral("Google Drive has a server problem (HTTP %1)").arg(s);
    return std::nullopt;
}

QString escapeQuery(const QString &text) {
    // The order matters: with quotes first, the backslash added for a quote would itself be
    // doubled. "it's" must become "it\'s"; the other order gives "it\\'s", where the quote ends
    // the string early.
    QString out = text;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    out.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return out;
}

qint64 rangeEnd(const HttpResponse &response) {
    // Eighteen digits always fit a qint64, so neither the conversion nor the + 1 can overflow.
    // "bytes=0-262143" gives 262144, the next byte to send.
    static const QRegularExpression range(QStringLiteral("bytes=0-(\\d{1,18})"));
    const QRegularExpressionMatch match = range.match(QString::fromLatin1(response.header("range")));
    return match.hasMatch() ? match.captured(1).toLongLong() + 1 : 0;
}

std::pair<QString, QString> splitPath(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return {QString(), path};
    return {path.left(slash), path.mid(slash + 1)};
}

// "Photos//2024/" gives "Photos" and "2024". The result is never empty, so uploads land in a named
// folder and not loose in the root.
QStringList baseSegments(const QString &basePath) {
    QStringList segments;
    for (const QString &segment : basePath.split(QLatin1Char('/'))) {
        if (!segment.trimmed().isEmpty())
            segments.append(segment);
    }
    if (segments.isEmpty())
        segments.append(QStringLiteral("Murnavelle"));
    return segments;
}

QString DriveSession::toToken() const {
    Json token = Json::object();
    // Marks the token as Drive's own; `fromToken` refuses a token where this is not the integer 1.
    token["drive"] = 1;
    token["uri"] = json::text(uri);
    token["size"] = size;
    return QString::fromStdString(token.dump());
}

std::optional<DriveSession> DriveSession::fromToken(const std::optional<QString> &token) {
    if (!token)
        return std::nullopt;
    const std::string text = token->toStdString();
    const Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    const Json *kind = json::find(parsed, "drive");
    const Json *uri = json::find(parsed, "uri");
    const Json *size = json::find(parsed, "size");
    if (!kind || !kind->is_number_integer() || kind->get<std::int64_t>() != 1 || !uri || !uri->is_string() || !size ||
        !size->is_number_integer())
        return std::nullopt;
    const std::int64_t bytes = size->get<std::int64_t>();
    // The parser keeps large positive numbers as unsigned, and reading one above INT64_MAX as
    // signed would wrap. Such a size is refused like a negative one.
    if (bytes < 0 || (size->is_number_unsigned() && size->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        return std::nullopt;
    return DriveSession{QString::fromStdString(uri->get<std::string>()), bytes};
}

} // namespace mv::drive
