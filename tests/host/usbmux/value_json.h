#pragma once

#include "engine/value.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace mv::test {

// A channel value as JSON, to compare with an expected reply written as JSON. Byte
// arrays and non-text keys do not occur in these replies and come out as null.
inline QJsonValue toJson(const Value &v) {
    if (const auto b = v.boolean())
        return *b;
    if (const auto i = v.integer())
        return static_cast<qint64>(*i);
    if (v.isDouble())
        return *v.number();
    if (const QString *s = v.string())
        return *s;
    if (const ValueList *list = v.list()) {
        QJsonArray out;
        for (const Value &item : *list)
            out.append(toJson(item));
        return out;
    }
    if (const ValueMap *map = v.map()) {
        QJsonObject out;
        for (const auto &[key, item] : *map) {
            if (const QString *k = key.string())
                out.insert(*k, toJson(item));
        }
        return out;
    }
    return QJsonValue::Null;
}

inline QJsonValue json(const char *text) {
    const QByteArray wrapped = QByteArray("[") + text + "]";
    return QJsonDocument::fromJson(wrapped).array().at(0);
}

inline std::string show(const QJsonValue &v) {
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace mv::test
