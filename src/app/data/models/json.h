#pragma once

#include "app/data/models/enum_names.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace mv {

// Stored and wire JSON keeps its keys in the order they were written.
using Json = nlohmann::ordered_json;

// A stored JSON value that cannot be read as its model: a required key is missing or
// a value has the wrong type. The stores skip (or fall back past) such a record.
class ModelJsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace json {

// The value under `key`, or nullptr when the key is missing or null.
const Json *find(const Json &object, const char *key);

// Readers for one field. A missing or null key gives `fallback`; a value of another
// JSON type throws ModelJsonError naming the key.
bool readBool(const Json &object, const char *key, bool fallback);
QString readText(const Json &object, const char *key, const QString &fallback);
// Any number, cut toward zero; a number outside the int range is a wrong type.
int readInt(const Json &object, const char *key, int fallback);
// Any number, as floating point.
double readDouble(const Json &object, const char *key, double fallback);
// The text under `key`, or none when it is missing, null or not text (enum names are
// read leniently: an unknown or mistyped name gives the field's default).
std::optional<QString> readName(const Json &object, const char *key);

// An enum stored by name: a missing, unknown or mistyped name gives `fallback`.
template <typename E> E readEnum(const Json &object, const char *key, E fallback) {
    const auto name = readName(object, key);
    return name ? enumFromName<E>(QStringView(*name)).value_or(fallback) : fallback;
}

// `object` must be a JSON object.
void requireObject(const Json &object, const char *what);

inline std::string text(const QString &value) { return value.toStdString(); }

} // namespace json
} // namespace mv
