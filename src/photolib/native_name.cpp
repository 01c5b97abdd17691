#include "photolib/native_name.h"

namespace mv::photolib {
namespace {

constexpr char16_t kEscapeBase = 0xDC00; // + byte 0x80..0xFF

// The code point of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF) and its length; length 0 when the
// bytes there are not one.
struct Decoded {
    char32_t codePoint = 0;
    int length = 0;
};

Decoded decodeAt(const unsigned char *p, qsizetype left) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80)
        return {b0, 1};
    auto cont = [&](qsizetype i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (cont(1))
            return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
        return {};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2))
            return {char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
        return {};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3))
            return {char32_t((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
        return {};
    }
    return {};
}

bool isEscapeUnit(char16_t u) { return u >= kEscapeBase + 0x80 && u <= kEscapeBase + 0xFF; }

// Whether the unit at `i` is an escaped byte. The low half of a pair is a character's,
// not a byte's: U+1F4F7 is D83D DCF7, and DCF7 alone would read as the byte F7.
bool isEscape(QStringView name, qsizetype i) {
    return isEscapeUnit(name[i].unicode()) && (i == 0 || !name[i - 1].isHighSurrogate());
}

void appendCodePoint(QString &out, char32_t c) {
    if (c < 0x10000) {
        out.append(QChar(char16_t(c)));
    } else {
        out.append(QChar(QChar::highSurrogate(c)));
        out.append(QChar(QChar::lowSurrogate(c)));
    }
}

} // namespace

QString nameFromNative(QByteArrayView bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n && p[i] < 0x80)
        ++i;
    if (i == n) // the usual case: plain ASCII
        return QString::fromLatin1(bytes.data(), n);
    QString out;
    out.reserve(n);
    out.append(QLatin1String(bytes.data(), i));
    while (i < n) {
        const Decoded d = decodeAt(p + i, n - i);
        if (d.length == 0) {
            out.append(QChar(char16_t(kEscapeBase + p[i])));
            ++i;
        } else {
            appendCodePoint(out, d.codePoint);
            i += d.length;
        }
    }
    return out;
}

std::optional<QByteArray> nativeName(QStringView name) {
    qsizetype ascii = 0;
    while (ascii < name.size() && name[ascii].unicode() < 0x80 && name[ascii].unicode() != 0)
        ++ascii;
    if (ascii == name.size())
        return name.toLatin1();
    QByteArray out;
    out.reserve(name.size());
    bool escaped = false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        if (u == 0)
            return std::nullopt;
        if (u < 0x80) {
            out.append(char(u));
            continue;
        }
        char32_t c = u;
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 >= name.size() || !QChar::isLowSurrogate(name[i + 1].unicode()))
                return std::nullopt;
            c = QChar::surrogateToUcs4(u, name[i + 1].unicode());
            ++i;
        } else if (QChar::isLowSurrogate(u)) {
            // A low half after its high half was taken with it above: this one is alone.
            if (!isEscapeUnit(u))
                return std::nullopt;
            out.append(char(u - kEscapeBase));
            escaped = true;
            continue;
        }
        if (c < 0x800) {
            out.append(char(0xC0 | (c >> 6)));
        } else if (c < 0x10000) {
            out.append(char(0xE0 | (c >> 12)));
            out.append(char(0x80 | ((c >> 6) & 0x3F)));
        } else {
            out.append(char(0xF0 | (c >> 18)));
            out.append(char(0x80 | ((c >> 12) & 0x3F)));
            out.append(char(0x80 | ((c >> 6) & 0x3F)));
        }
        out.append(char(0x80 | (c & 0x3F)));
    }
    // Escaped bytes must not be readable as UTF-8 together (with each other or their
    // neighbours): those bytes would read back as other text, so no file has this name.
    if (escaped && nameFromNative(out) != name)
        return std::nullopt;
    return out;
}

bool holdsRawBytes(QStringView name) {
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (isEscape(name, i))
            return true;
    }
    return false;
}

QString readableName(QStringView name) {
    if (!holdsRawBytes(name))
        return name.toString();
    QString out = name.toString();
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (isEscape(name, i))
            out[i] = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

QString escapedName(QByteArrayView bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    QString out;
    out.reserve(n);
    for (qsizetype i = 0; i < n;) {
        const Decoded d = decodeAt(p + i, n - i);
        if (d.length == 0) {
            out += QStringLiteral("\\x%1").arg(p[i], 2, 16, QChar(u'0'));
            ++i;
            continue;
        }
        i += d.length;
        const char32_t c = d.codePoint;
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\t')
            out += QStringLiteral("\\t");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else if (c < 0x20 || c == 0x7F)
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QChar(u'0'));
        else if (c >= 0x80 && c <= 0x9F)
            out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QChar(u'0'));
        else
            appendCodePoint(out, c);
    }
    return out;
}

} // namespace mv::photolib
