#pragma once

#include "engine/value.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <stdexcept>

namespace mv {

// Raised for bytes that are not a well-formed message. Never for a well-formed one.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MethodCall {
    QString method;
    Value arguments;
};

// The answer to a method call as it crossed the channel.
struct MethodReply {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::notImplemented;
    Value value;        // success
    QString code;       // error
    QString message;    // error
    Value details;      // error

    static MethodReply success(Value v) { return {Kind::success, std::move(v), {}, {}, {}}; }
    static MethodReply error(QString code, QString message, Value details = {}) {
        return {Kind::error, {}, std::move(code), std::move(message), std::move(details)};
    }
    static MethodReply notImplemented() { return {}; }

    bool isSuccess() const { return kind == Kind::success; }
    bool isError() const { return kind == Kind::error; }
    bool isNotImplemented() const { return kind == Kind::notImplemented; }
};

// The standard message codec: tag byte, little-endian numbers, size prefixes of one
// byte below 254, 254 + uint16 or 255 + uint32, numeric arrays aligned to their width.
namespace codec {

// Nested lists and maps deeper than this are refused (they would exhaust the stack).
inline constexpr int kMaxDepth = 512;

QByteArray encode(const Value &value);
// Decodes exactly one value that fills the whole buffer.
Value decode(QByteArrayView bytes);

QByteArray encodeMethodCall(const MethodCall &call);
MethodCall decodeMethodCall(QByteArrayView bytes);

QByteArray encodeSuccessEnvelope(const Value &value);
QByteArray encodeErrorEnvelope(const QString &code, const QString &message, const Value &details = {});
// An empty buffer is "not implemented"; anything else must be an envelope.
MethodReply decodeEnvelope(QByteArrayView bytes);

} // namespace codec
} // namespace mv
