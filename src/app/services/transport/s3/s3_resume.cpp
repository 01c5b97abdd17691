/*
 * Turns the state of an unfinished multipart upload into a JSON text and back, so that a later run
 * can continue it. toToken writes the fields and the finished parts; fromToken reads them through
 * two strict helpers and answers none rather than a half-filled state.
 */
#include "app/services/transport/s3/s3_resume.h"

#include "app/data/models/json.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace mv {
namespace {

std::optional<qint64> integer(const Json &object, const char *key) {
    const Json *value = json::find(object, key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    // A number above the signed 64-bit maximum, such as 9223372036854775808, would turn negative
    // in the conversion below, so it counts as missing.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return value->get<std::int64_t>();
}

std::optional<QString> text(const Json &object, const char *key) {
    const Json *value = json::find(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

} // namespace

bool S3MultipartState::hasPart(int number) const {
    return std::any_of(parts.begin(), parts.end(), [number](const auto &part) { return part.first == number; });
}

QString S3MultipartState::toToken() const {
    Json token = Json::object();
    token["s3"] = 1;
    token["key"] = key.toStdString();
    token["size"] = size;
    token["partSize"] = partSize;
    token["uploadId"] = uploadId.toStdString();
    Json done = Json::object();
    // JSON keys are text, so part 7 is stored under "7"; if a number were listed twice, its last
    // ETag would win.
    for (const auto &[number, etag] : parts)
        done[std::to_string(number)] = etag.toStdString();
    token["parts"] = std::move(done);
    return QString::fromStdString(token.dump());
}

std::optional<S3MultipartState> S3MultipartState::fromToken(const std::optional<QString> &token) {
    if (!token)
        return std::nullopt;
    // The last argument turns parse exceptions off: broken text gives a discarded value, checked
    // next.
    const Json parsed = Json::parse(token->toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    // A missing marker gives an empty optional, which also differs from 1.
    if (integer(parsed, "s3") != 1)
        return std::nullopt;
    S3MultipartState state;
    const std::optional<QString> key = text(parsed, "key");
    const std::optional<QString> uploadId = text(parsed, "uploadId");
    const std::optional<qint64> size = integer(parsed, "size");
    const std::optional<qint64> partSize = integer(parsed, "partSize");
    const Json *parts = json::find(parsed, "parts");
    if (!key || !uploadId || !size || !partSize || !parts || !parts->is_object())
        return std::nullopt;
    state.key = *key;
    state.uploadId = *uploadId;
    state.size = *size;
    state.partSize = *partSize;
    // One bad entry rejects the whole token instead of being skipped. The range of the numbers is
    // not checked here; the multipart code drops those that do not fit the file.
    for (const auto &[name, etag] : parts->items()) {
        bool isNumber = false;
        const int number = QString::fromStdString(name).toInt(&isNumber);
        if (!isNumber || !etag.is_string())
            return std::nullopt;
        state.parts.emplace_back(number, QString::fromStdString(etag.get<std::string>()));
    }
    return state;
}

} // namespace mv
