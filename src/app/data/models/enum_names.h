#pragma once

#include <QLatin1StringView>
#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <optional>

namespace mv {

// Each stored enum specialises EnumNames with its values' names, in declaration
// order; the enum's values are 0..N-1 in that order. JSON stores the name.
template <typename E> struct EnumNames;

template <typename E> constexpr std::size_t enumCount() { return EnumNames<E>::names.size(); }

template <typename E> constexpr auto enumValues() {
    std::array<E, enumCount<E>()> values{};
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = E(i);
    return values;
}

template <typename E> QString toName(E value) { return QLatin1StringView(EnumNames<E>::names[std::size_t(value)]); }

// The first value whose name equals `name`, or none.
template <typename E> std::optional<E> enumFromName(QStringView name) {
    for (std::size_t i = 0; i < enumCount<E>(); ++i)
        if (name == QLatin1StringView(EnumNames<E>::names[i]))
            return E(i);
    return std::nullopt;
}

} // namespace mv
