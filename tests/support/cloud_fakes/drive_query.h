#pragma once

// The search queries ("q") the Drive fake understands: terms joined by "and",
// each one of  name = '…'  ·  '…' in parents  ·  trashed = true|false  ·
// mimeType = '…'  ·  mimeType != '…'. Literals escape "'" and "\" with "\"; a
// stray quote or any other escape makes the query invalid, as it does at Drive.

#include <optional>
#include <string>

namespace mv::fakes {

struct DriveQuery {
    std::optional<std::string> name;
    std::optional<std::string> parent;
    std::optional<bool> trashed;
    std::optional<std::string> mimeType;
    bool mimeTypeEquals = true;

    // None when the text is not a query of this form.
    static std::optional<DriveQuery> parse(const std::string &text);
};

// The names inside "files(…)" or "drives(…)" of a fields parameter, or the whole
// parameter when it has no parentheses; "a,b" → {"a", "b"}.
std::string innerFields(const std::string &fields);
bool fieldWanted(const std::string &fields, const std::string &name);

} // namespace mv::fakes
