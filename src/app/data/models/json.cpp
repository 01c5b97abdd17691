/*
 * Reads single fields out of a JSON object with one shared policy for absent and mistyped values.
 * Each reader looks its key up through the same lookup, returns early when nothing is there, then
 * checks the JSON type before converting. A mismatch ends in one throwing helper, except in the
 * enum-name reader, which reports none.
 */
#include "app/data/models/json.h"

#include <cmath>
#include <limits>

namespace mv::json {

namespace {
// Never returns, which is why readInt can end with a call to it and no return statement.
[[noreturn]] void wrongType(const char *key, const char *expected) {
    throw ModelJsonError(std::string("\"") + key + "\" is not " + expected);
}
} // namespace

// The pointer leads into `object`, so use it only while that object lives and is not modified.
const Json *find(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

bool readBool(const Json &object, const char *key, bool fallback) {
    const Json *value = find(object, key);
    if (!value)
        return fallback;
    if (!value->is_boolean())
        wrongType(key, "a boolean");
    return value->get<bool>();
}

QString readText(const Json &object, const char *key, const QString &fallback) {
    const Json *value = find(object, key);
    if (!value)
        return fallback;
    if (!value->is_string())
        wrongType(key, "text");
    return QString::fromStdString(value->get_ref<const std::string &>());
}

int readInt(const Json &object, const char *key, int fallback) {
    const Json *value = find(object, key);
    if (!value)
        return fallback;
    constexpr auto lo = std::numeric_limits<int>::min();
    constexpr auto hi = std::numeric_limits<int>::max();
    // Unsigned must be tested first, because is_number_integer is also true for unsigned values.
    // Read as signed, 18446744073709551615 would turn into -1 and pass the range check.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > std::uint64_t(hi))
            wrongType(key, "an integer in range");
        return int(v);
    }
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        if (v < lo || v > hi)
            wrongType(key, "an integer in range");
        return int(v);
    }
    if (value->is_number_float()) {
        // Cutting a value that does not fit toward zero would be undefined.
        const double v = std::trunc(value->get<double>());
        // The range is checked after the cut, so 2147483647.9 becomes 2147483647 and is accepted,
        // while 2147483648.0 is refused. A double holds both int limits exactly.
        if (!std::isfinite(v) || v < double(lo) || v > double(hi))
            wrongType(key, "an integer in range");
        return int(v);
    }
    wrongType(key, "a number");
}

double readDouble(const Json &object, const char *key, double fallback) {
    const Json *value = find(object, key);
    if (!value)
        return fallback;
    if (!value->is_number())
        wrongType(key, "a number");
    return value->get<double>();
}

std::optional<QString> readName(const Json &object, const char *key) {
    const Json *value = find(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get_ref<const std::string &>());
}

void requireObject(const Json &object, const char *what) {
    if (!object.is_object())
        throw ModelJsonError(std::string(what) + " is not a JSON object");
}

} // namespace mv::json
