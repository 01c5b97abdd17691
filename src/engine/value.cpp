/*
 * Implements lookup and update on the codec's map, the typed readers of a value and its printable
 * form. A value holds one variant, and a reader answers only for the alternatives it accepts, so a
 * wrong type comes back as an empty optional or a null value instead of an exception. Map lookups
 * are linear scans in insertion order, and printing recurses through nested lists and maps.
 */
#include "engine/value.h"

#include <QStringList>

namespace mv {

// Copies the pairs as given and merges no duplicate keys; find and set then both act on the first
// match.
ValueMap::ValueMap(std::initializer_list<std::pair<Value, Value>> items)
    : std::vector<std::pair<Value, Value>>(items) {}

const Value *ValueMap::find(QStringView key) const {
    for (const auto &[k, v] : *this) {
        if (const QString *s = k.string(); s && *s == key)
            return &v;
    }
    return nullptr;
}

void ValueMap::set(Value key, Value value) {
    for (auto &[k, v] : *this) {
        // Equality compares the variant's alternative too: an int32 key 5 and an int64 key 5
        // differ, so setting one beside the other appends a second entry.
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    emplace_back(std::move(key), std::move(value));
}

std::optional<bool> Value::boolean() const {
    if (const bool *b = std::get_if<bool>(&m_v))
        return *b;
    return std::nullopt;
}

std::optional<std::int64_t> Value::integer() const {
    if (const auto *i = std::get_if<std::int32_t>(&m_v))
        return *i;
    if (const auto *i = std::get_if<std::int64_t>(&m_v))
        return *i;
    return std::nullopt;
}

std::optional<double> Value::number() const {
    // Beyond 2^53 an int64 may be rounded here, so exact values need integer().
    if (const auto i = integer())
        return double(*i);
    if (const double *d = std::get_if<double>(&m_v))
        return *d;
    return std::nullopt;
}

const Value &Value::operator[](QStringView key) const {
    // Static, so the returned reference outlives the call and chained lookups such as v["a"]["b"]
    // pass through missing levels.
    static const Value null;
    if (const ValueMap *m = map()) {
        if (const Value *v = m->find(key))
            return *v;
    }
    return null;
}

namespace {
// QString::number gives floating-point elements six significant digits, so 1234567.0 prints as
// 1.23457e+06.
template <typename T> QString joinNumbers(const std::vector<T> &v) {
    QStringList parts;
    for (const T &x : v)
        parts << QString::number(x);
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}
} // namespace

QString Value::debugString() const {
    return std::visit(
        [](const auto &x) -> QString {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return QStringLiteral("null");
            else if constexpr (std::is_same_v<T, bool>)
                return x ? QStringLiteral("true") : QStringLiteral("false");
            else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                               std::is_same_v<T, double>)
                return QString::number(x);
            else if constexpr (std::is_same_v<T, QString>)
                return QLatin1Char('"') + x + QLatin1Char('"');
            else if constexpr (std::is_same_v<T, QByteArray>)
                return QStringLiteral("bytes(%1)").arg(x.size());
            else if constexpr (std::is_same_v<T, ValueList>) {
                QStringList parts;
                for (const Value &v : x)
                    parts << v.debugString();
                return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
            } else if constexpr (std::is_same_v<T, ValueMap>) {
                QStringList parts;
                for (const auto &[k, v] : x)
                    parts << k.debugString() + QLatin1Char(':') + v.debugString();
                return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
            } else
                return joinNumbers(x);
        },
        m_v);
}

} // namespace mv
