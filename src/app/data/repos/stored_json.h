#pragma once

#include "app/data/models/json.h"

#include <QString>

#include <optional>

namespace mv {

// The compact JSON text of a stored value.
inline QString encodeStored(const Json &value) { return QString::fromStdString(value.dump()); }

// A stored JSON text read as a model, or nothing when it is not JSON or the model
// refuses it. Stored texts may be damaged; nothing thrown here leaves the store.
template <typename Model> std::optional<Model> decodeStored(const QString &text) {
    try {
        const Json value = Json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false);
        if (!value.is_object())
            return std::nullopt;
        return Model::fromJson(value);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace mv
