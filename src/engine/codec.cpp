/*
 * Turns Value trees into tagged bytes and back, and frames method calls and replies with them.
 * Writer and Reader mirror each other: a tag byte, then a length where needed, padding for some
 * numeric types, and the payload. Padding counts from the start of the whole message, so both
 * sides must begin at the same byte. Malformed input ends in a CodecError, and the decode
 * functions also reject bytes left over at the end.
 */
#include "engine/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mv::codec {
namespace {

static_assert(std::endian::native == std::endian::little, "the codec writes host order, which is little-endian here");

// These numbers are the first byte of each encoded value, so both ends of a channel must agree on
// them.
enum Tag : quint8 {
    tNull = 0,
    tTrue = 1,
    tFalse = 2,
    tInt32 = 3,
    tInt64 = 4,
    tLargeInt = 5,
    tFloat64 = 6,
    tString = 7,
    tUint8List = 8,
    tInt32List = 9,
    tInt64List = 10,
    tFloat64List = 11,
    tList = 12,
    tMap = 13,
    tFloat32List = 14,
};

class Writer {
public:
    QByteArray out;

    void byte(quint8 b) { out.append(char(b)); }
    template <typename T> void raw(T v) { out.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void bytes(const char *p, qsizetype n) { out.append(p, n); }
    // Counts from the start of out, including any envelope byte. In a success envelope holding a
    // double, the flag is at 0, the tag at 1, and the number at 8 after six zero bytes.
    void align(int n) {
        while (out.size() % n != 0)
            out.append('\0');
    }
    // Small sizes take one byte; 254 and 255 announce a wider field. So 253 is written as FD, 254
    // as FE FE 00, and 65536 as FF 00 00 01 00.
    void size(quint64 n) {
        if (n < 254) {
            byte(quint8(n));
        } else if (n <= 0xffff) {
            byte(254);
            raw(quint16(n));
        } else {
            byte(255);
            raw(quint32(n));
        }
    }
    template <typename T> void numbers(quint8 tag, const std::vector<T> &v) {
        byte(tag);
        size(v.size());
        // The padding is written even for an empty array, because the Reader skips it before
        // looking at the count.
        align(sizeof(T));
        if (!v.empty())
            bytes(reinterpret_cast<const char *>(v.data()), qsizetype(v.size() * sizeof(T)));
    }

    void value(const Value &v) {
        std::visit(
            [this](const auto &x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    byte(tNull);
                } else if constexpr (std::is_same_v<T, bool>) {
                    byte(x ? tTrue : tFalse);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    byte(tInt32);
                    raw(x);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    byte(tInt64);
                    raw(x);
                } else if constexpr (std::is_same_v<T, double>) {
                    // Only this scalar is padded; the integers above follow their tag directly.
                    // The Reader makes the same distinction.
                    byte(tFloat64);
                    align(8);
                    raw(x);
                } else if constexpr (std::is_same_v<T, QString>) {
                    const QByteArray utf8 = x.toUtf8();
                    byte(tString);
                    // The length counts UTF-8 bytes, not characters, so the text has to be
                    // converted before its size is known.
                    size(quint64(utf8.size()));
                    bytes(utf8.constData(), utf8.size());
                } else if constexpr (std::is_same_v<T, QByteArray>) {
                    byte(tUint8List);
                    size(quint64(x.size()));
                    bytes(x.constData(), x.size());
                } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
                    numbers(tInt32List, x);
                } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
                    numbers(tInt64List, x);
                } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                    numbers(tFloat64List, x);
                } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                    numbers(tFloat32List, x);
                } else if constexpr (std::is_same_v<T, ValueList>) {
                    byte(tList);
                    size(x.size());
                    for (const Value &item : x)
                        value(item);
                } else if constexpr (std::is_same_v<T, ValueMap>) {
                    byte(tMap);
                    size(x.size());
                    for (const auto &[k, item] : x) {
                        value(k);
                        value(item);
                    }
                }
            },
            v.raw());
    }
};

// Walks a view of the message without copying it, so the bytes must outlive the Reader. The
// position never passes the end, because each read is checked before it moves on.
class Reader {
public:
    explicit Reader(QByteArrayView in) : m_in(in), m_reserveBudget(quint64(in.size())) {}

    bool atEnd() const { return m_pos == m_in.size(); }
    qsizetype remaining() const { return m_in.size() - m_pos; }

    quint8 byte() {
        need(1);
        return quint8(m_in[m_pos++]);
    }
    template <typename T> T raw() {
        need(sizeof(T));
        T v;
        // Copied rather than cast, since integers may sit at any offset in the message.
        std::memcpy(&v, m_in.data() + m_pos, sizeof v);
        m_pos += sizeof v;
        return v;
    }
    void align(int n) {
        // At position 10 with n = 8 this is 6; at position 16 the outer remainder turns 8 into 0.
        const qsizetype pad = (n - m_pos % n) % n;
        need(pad);
        m_pos += pad;
    }
    quint64 size() {
        const quint8 b = byte();
        if (b < 254)
            return b;
        if (b == 254)
            return raw<quint16>();
        return raw<quint32>();
    }
    // The result points into the message; callers that keep the bytes have to copy them.
    QByteArrayView take(quint64 n) {
        need(n);
        QByteArrayView v = m_in.sliced(m_pos, qsizetype(n));
        m_pos += qsizetype(n);
        return v;
    }
    template <typename T> std::vector<T> numbers() {
        const quint64 n = size();
        align(sizeof(T));
        // Checked before allocating, so a false count costs no memory. Dividing rounds down to
        // whole elements: with 20 bytes left, two doubles fit and a count of 3 is refused.
        if (n > quint64(remaining()) / sizeof(T))
            throw CodecError("message truncated inside a numeric array");
        std::vector<T> v(n);
        if (n != 0)
            std::memcpy(v.data(), m_in.data() + m_pos, n * sizeof(T));
        m_pos += qsizetype(n * sizeof(T));
        return v;
    }

    Value value(int depth = 0) {
        // Limits the recursion, so a deeply nested message ends in an error instead of exhausting
        // the stack. The outermost value has depth 0, and depth kMaxDepth itself is still
        // accepted.
        if (depth > kMaxDepth)
            throw CodecError("message nested too deeply");
        const quint8 tag = byte();
        switch (tag) {
        case tNull:
            return {};
        case tTrue:
            return true;
        case tFalse:
            return false;
        case tInt32:
            return Value(raw<std::int32_t>());
        case tInt64:
            return Value(std::int64_t(raw<std::int64_t>()));
        case tFloat64:
            align(8);
            return Value(raw<double>());
        case tString: {
            const QByteArrayView utf8 = take(size());
            // Invalid UTF-8 does not fail here: Qt puts replacement characters in its place.
            return Value(QString::fromUtf8(utf8));
        }
        case tUint8List:
            return Value(take(size()).toByteArray());
        case tInt32List:
            return Value(numbers<std::int32_t>());
        case tInt64List:
            return Value(numbers<std::int64_t>());
        case tFloat64List:
            return Value(numbers<double>());
        case tFloat32List:
            return Value(numbers<float>());
        case tList: {
            const quint64 n = size();
            // Every element takes at least one byte: a count beyond the rest is a lie,
            // and must not make us reserve memory for it.
            if (n > quint64(remaining()))
                throw CodecError("list longer than the message");
            ValueList list;
            list.reserve(reservable(n, 1));
            for (quint64 i = 0; i < n; ++i)
                list.push_back(value(depth + 1));
            return Value(std::move(list));
        }
        case tMap: {
            const quint64 n = size();
            // An entry takes at least two bytes, one tag each for key and value.
            if (n > quint64(remaining()) / 2)
                throw CodecError("map longer than the message");
            ValueMap map;
            map.reserve(reservable(n, 2));
            for (quint64 i = 0; i < n; ++i) {
                // Key and value are read in separate statements because the evaluation order of
                // function arguments is not fixed, and the key comes first in the message.
                Value k = value(depth + 1);
                Value v = value(depth + 1);
                map.emplace_back(std::move(k), std::move(v));
            }
            return Value(std::move(map));
        }
        default:
            throw CodecError("unknown type tag " + std::to_string(tag));
        }
    }

private:
    // How many of `n` announced elements, each at least `minBytes` of the message, to
    // reserve room for. All containers of one message share a budget of its size: a
    // nest of lists that each claim the rest of the message would otherwise reserve
    // that much again at every level. Past the budget, containers grow as elements
    // actually arrive.
    quint64 reservable(quint64 n, quint64 minBytes) {
        // In a 100-byte message, an outer list claiming 90 elements reserves 90; an inner one
        // claiming 80 then gets only the remaining 10. The division rounds down, so the
        // subtraction cannot go below zero.
        const quint64 k = std::min(n, m_reserveBudget / minBytes);
        m_reserveBudget -= k * minBytes;
        return k;
    }

    void need(quint64 n) const {
        if (n > quint64(remaining()))
            throw CodecError("message truncated");
    }

    QByteArrayView m_in;
    qsizetype m_pos = 0;
    quint64 m_reserveBudget;
};

} // namespace

QByteArray encode(const Value &value) {
    Writer w;
    w.value(value);
    return w.out;
}

// The input must hold exactly one value.
Value decode(QByteArrayView bytes) {
    Reader r(bytes);
    Value v = r.value();
    if (!r.atEnd())
        throw CodecError("trailing bytes after the value");
    return v;
}

// Name and arguments follow each other with no count or wrapper. They share one Writer, so padding
// inside the arguments depends on the length of the name.
QByteArray encodeMethodCall(const MethodCall &call) {
    Writer w;
    w.value(Value(call.method));
    w.value(call.arguments);
    return w.out;
}

MethodCall decodeMethodCall(QByteArrayView bytes) {
    Reader r(bytes);
    Value method = r.value();
    if (!method.isString())
        throw CodecError("method name is not a string");
    Value args = r.value();
    if (!r.atEnd())
        throw CodecError("trailing bytes after the method call");
    return {*method.string(), std::move(args)};
}

QByteArray encodeSuccessEnvelope(const Value &value) {
    Writer w;
    w.byte(0);
    w.value(value);
    return w.out;
}

QByteArray encodeErrorEnvelope(const QString &code, const QString &message, const Value &details) {
    Writer w;
    w.byte(1);
    w.value(Value(code));
    // A null message is sent as a null value, while an empty one stays a string, so the receiver
    // can tell them apart.
    w.value(message.isNull() ? Value() : Value(message));
    w.value(details);
    return w.out;
}

MethodReply decodeEnvelope(QByteArrayView bytes) {
    // An empty reply means nobody handled the call. A successful null result differs from it, as
    // it still takes two bytes: the flag 0 and the null tag.
    if (bytes.isEmpty())
        return MethodReply::notImplemented();
    Reader r(bytes);
    const quint8 flag = r.byte();
    if (flag == 0) {
        Value v = r.value();
        if (!r.atEnd())
            throw CodecError("trailing bytes after the reply");
        return MethodReply::success(std::move(v));
    }
    if (flag != 1)
        throw CodecError("unknown reply envelope");
    // The three values are read in the order encodeErrorEnvelope writes them; their types are
    // checked further down, before code and message are dereferenced.
    Value code = r.value();
    Value message = r.value();
    Value details = r.value();
    // Some senders append a stack trace; accept and drop it.
    if (!r.atEnd()) {
        Value trace = r.value();
        if (!trace.isNull() && !trace.isString())
            throw CodecError("malformed error envelope");
    }
    if (!r.atEnd())
        throw CodecError("trailing bytes after the error");
    if (!code.isString() || !(message.isNull() || message.isString()))
        throw CodecError("malformed error envelope");
    return MethodReply::error(*code.string(), message.isString() ? *message.string() : QString(), std::move(details));
}

} // namespace mv::codec
