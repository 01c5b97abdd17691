/*
 * Reads optional fields from parsed JSON without throwing on a wrong shape. The readers share one
 * lookup, check the type of the value before taking it, and answer with an empty result otherwise.
 */
#include "app/services/transport/cloud/json_fields.h"

#include <QRegularExpression>

namespace mv::jsonfield {
namespace {

// The pointer refers into `parent` and is valid only while that lives unchanged.
const Json *valueAt(const Json &parent, const char *key) {
    return parent.is_object() ? json::find(parent, key) : nullptr;
}

} // namespace

std::optional<QString> text(const Json &parent, const char *key) {
    const Json *value = valueAt(parent, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

std::optional<qint64> wholeNumber(const Json &parent, const char *key) {
    const Json *value = valueAt(parent, key);
    if (!value)
        return std::nullopt;
    // Tested before the signed case, which also accepts unsigned numbers; a value above INT64_MAX
    // is thus refused instead of wrapping negative. A fraction such as 1.5 matches neither case
    // and gives none.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n <= std::uint64_t(INT64_MAX) ? std::optional<qint64>(qint64(n)) : std::nullopt;
    }
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        return n >= 0 ? std::optional<qint64>(n) : std::nullopt;
    }
    if (!value->is_string())
        return std::nullopt;
    // Eighteen digits always fit in a qint64, so the conversion cannot overflow. "0042" gives 42,
    // while "-5" gives none.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    const QString digitsText = QString::fromStdString(value->get<std::string>());
    if (!digits.match(digitsText).hasMatch())
        return std::nullopt;
    return digitsText.toLongLong();
}

Json object(const Json &parent, const char *key) {
    const Json *value = valueAt(parent, key);
    // Returns a copy. The null given otherwise can be passed on as a `parent`, where lookups
    // simply find nothing.
    return value && value->is_object() ? *value : Json();
}

} // namespace mv::jsonfield
