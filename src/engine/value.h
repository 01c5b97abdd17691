#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace mv {

class Value;
using ValueList = std::vector<Value>;

// A map of the message codec. Keys may be any value; insertion order is kept,
// which keeps encoded bytes stable and follows the order the sender chose.
class ValueMap : public std::vector<std::pair<Value, Value>> {
public:
    using std::vector<std::pair<Value, Value>>::vector;
    ValueMap(std::initializer_list<std::pair<Value, Value>> items);

    // Lookup by text key; nullptr when absent.
    const Value *find(QStringView key) const;
    bool contains(QStringView key) const { return find(key) != nullptr; }
    // Replaces the value of an existing key, else appends.
    void set(Value key, Value value);
};

// One value of the standard message codec.
class Value {
public:
    using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, QString, QByteArray,
                                 std::vector<std::int32_t>, std::vector<std::int64_t>, std::vector<double>, ValueList,
                                 ValueMap, std::vector<float>>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : m_v(b) {}
    Value(int i) : m_v(std::int32_t(i)) {}
    Value(long i) : m_v(std::int64_t(i)) {}
    Value(long long i) : m_v(std::int64_t(i)) {}
    Value(unsigned int i) : m_v(std::int64_t(i)) {}
    Value(double d) : m_v(d) {}
    Value(const char *utf8) : m_v(QString::fromUtf8(utf8)) {}
    Value(const QString &s) : m_v(s) {}
    Value(QString &&s) : m_v(std::move(s)) {}
    Value(const QByteArray &b) : m_v(b) {}
    Value(std::vector<std::int32_t> v) : m_v(std::move(v)) {}
    Value(std::vector<std::int64_t> v) : m_v(std::move(v)) {}
    Value(std::vector<double> v) : m_v(std::move(v)) {}
    Value(std::vector<float> v) : m_v(std::move(v)) {}
    Value(ValueList v) : m_v(std::move(v)) {}
    Value(ValueMap v) : m_v(std::move(v)) {}

    const Variant &raw() const { return m_v; }
    Variant &raw() { return m_v; }

    bool isNull() const { return std::holds_alternative<std::monostate>(m_v); }
    bool isBool() const { return std::holds_alternative<bool>(m_v); }
    bool isInt() const { return std::holds_alternative<std::int32_t>(m_v) || std::holds_alternative<std::int64_t>(m_v); }
    bool isDouble() const { return std::holds_alternative<double>(m_v); }
    bool isString() const { return std::holds_alternative<QString>(m_v); }
    bool isBytes() const { return std::holds_alternative<QByteArray>(m_v); }
    bool isList() const { return std::holds_alternative<ValueList>(m_v); }
    bool isMap() const { return std::holds_alternative<ValueMap>(m_v); }

    std::optional<bool> boolean() const;
    // Either integer width.
    std::optional<std::int64_t> integer() const;
    // An integer or a float.
    std::optional<double> number() const;
    const QString *string() const { return std::get_if<QString>(&m_v); }
    const QByteArray *bytes() const { return std::get_if<QByteArray>(&m_v); }
    const ValueList *list() const { return std::get_if<ValueList>(&m_v); }
    const ValueMap *map() const { return std::get_if<ValueMap>(&m_v); }

    // Map lookup by text key; a null value when absent or not a map.
    const Value &operator[](QStringView key) const;
    const Value &operator[](const char *key) const { return (*this)[QString::fromUtf8(key)]; }
    const Value &operator[](const QString &key) const { return (*this)[QStringView(key)]; }

    // Short printable form for logs and test failures.
    QString debugString() const;

    friend bool operator==(const Value &a, const Value &b) { return a.m_v == b.m_v; }

private:
    Variant m_v;
};

} // namespace mv
