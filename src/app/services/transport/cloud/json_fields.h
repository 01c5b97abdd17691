#pragma once

#include "app/data/models/json.h"

#include <QString>

#include <optional>

// Fields of the JSON answers of the cloud services (Dropbox and Google Drive). A
// missing key, a value of another type, or a `parent` that is no object gives none.
namespace mv::jsonfield {

std::optional<QString> text(const Json &parent, const char *key);
// A whole number: a JSON number from 0 up, or its decimal text (Drive writes 64-bit
// values as text).
std::optional<qint64> wholeNumber(const Json &parent, const char *key);
// The object under `key`, or null.
Json object(const Json &parent, const char *key);

} // namespace mv::jsonfield
