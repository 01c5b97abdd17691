#include "photolib/native_name.h"

#include <QSet>
#include <QUtf8StringView>

#include <gtest/gtest.h>

using namespace mv::photolib;

namespace {
QString escape(char16_t byte) { return QString(QChar(char16_t(0xDC00 + byte))); }
} // namespace

// Every byte string comes back from its name unchanged, and two byte strings never
// share a name.
TEST(NativeName, RoundTripsAndKeepsNamesApart) {
    struct Row {
        QByteArray bytes;
        QString name;
    };
    const QList<Row> rows = {
        {"IMG_0001.JPG", QStringLiteral("IMG_0001.JPG")},
        {"caf\xc3\xa9.jpg", QStringLiteral("caf\u00e9.jpg")},
        {"new\nline\t\x01\x7f.jpg", QStringLiteral("new\nline\t\x01\x7f.jpg")},
        {"smile\xf0\x9f\x98\x80.jpg", QStringLiteral("smile") + QString::fromUcs4(U"\U0001F600") + QStringLiteral(".jpg")},
        {"dup\xff.jpg", "dup" + escape(0xff) + ".jpg"},
        {"dup\xfe.jpg", "dup" + escape(0xfe) + ".jpg"},
        {"latin1 caf\xe9.jpg", "latin1 caf" + escape(0xe9) + ".jpg"},
        // Forms valid UTF-8 never takes: an encoded surrogate, an overlong slash, a cut
        // sequence, a code point past U+10FFFF, a stray continuation byte.
        {"\xed\xa0\x80", escape(0xed) + escape(0xa0) + escape(0x80)},
        {"\xc0\xaf", escape(0xc0) + escape(0xaf)},
        {"\xe2\x82", escape(0xe2) + escape(0x82)},
        {"\xf4\x90\x80\x80", escape(0xf4) + escape(0x90) + escape(0x80) + escape(0x80)},
        {"a\x80" "b", "a" + escape(0x80) + "b"},
        {"\xe2\x82\xac\xff", QStringLiteral("\u20ac") + escape(0xff)},
    };
    QSet<QString> names;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.bytes.toHex().toStdString());
        const QString name = nameFromNative(r.bytes);
        EXPECT_EQ(name, r.name);
        EXPECT_EQ(nativeName(name), r.bytes);
        EXPECT_EQ(holdsRawBytes(name), !QUtf8StringView(r.bytes).isValidUtf8());
        EXPECT_FALSE(names.contains(name));
        names.insert(name);
    }
    // Every single byte but NUL, alone and between letters.
    for (int b = 1; b < 256; ++b) {
        const QByteArray bytes = "x" + QByteArray(1, char(b)) + "y";
        EXPECT_EQ(nativeName(nameFromNative(bytes)), bytes) << b;
    }
}

TEST(NativeName, RefusesNamesNoFileHas) {
    const QList<QString> refused = {
        QStringLiteral("a") + QChar(0) + QStringLiteral("b"),
        QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"), // a high surrogate alone
        QStringLiteral("a") + QChar(0xDC41),                       // a low surrogate that escapes no byte
        escape(0xc3) + escape(0xa9), // these bytes are "é": the file's name reads back as text
        escape(0xe2) + escape(0x82) + escape(0xac), // "€"
    };
    for (const QString &name : refused)
        EXPECT_FALSE(nativeName(name).has_value()) << refused.indexOf(name);
}

TEST(NativeName, ReadableAndLoggedForms) {
    EXPECT_EQ(readableName(nameFromNative("dup\xff.jpg")), QStringLiteral("dup\ufffd.jpg"));
    EXPECT_EQ(readableName(QStringLiteral("caf\u00e9\n.jpg")), QStringLiteral("caf\u00e9\n.jpg"));
    struct Row {
        QByteArray bytes;
        QString logged;
    };
    for (const Row &r : QList<Row>{{"plain name.jpg", "plain name.jpg"},
                                   {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
                                   {"ctl\x01\x7f", "ctl\\x01\\x7f"},
                                   {"back\\slash", "back\\\\slash"},
                                   {"dup\xff.jpg", "dup\\xff.jpg"},
                                   {"nel\xc2\x85", "nel\\u0085"},
                                   {"caf\xc3\xa9", QStringLiteral("caf\u00e9")}})
        EXPECT_EQ(escapedName(r.bytes), r.logged) << r.bytes.toHex().toStdString();
}

// Characters past U+FFFF are two UTF-16 units; a low half in U+DC80..U+DCFF looks like
// an escaped byte on its own (📷 is D83D DCF7) but is text, in every plane.
TEST(NativeName, SupplementaryCharactersAreTextNotBytes) {
    QList<char32_t> characters = {U'\U0001F4F7', U'\U0001F480', U'\U0001F4FF', U'\U0001F600', U'\U00020000',
                                  U'\U0002A6D6', U'\U000E0001', U'\U0010FFFF'};
    // Every plane, each with a low half at both ends of the escape range, inside it and
    // just outside it.
    for (char32_t plane = 1; plane <= 16; ++plane) {
        for (const char32_t low : {0x000u, 0x07Fu, 0x080u, 0x0C3u, 0x0FFu, 0x100u, 0x3FFu})
            for (const char32_t middle : {0x00u, 0x15u, 0x3Fu})
                characters << ((plane << 16) | (middle << 10) | low);
    }
    for (const char32_t c : characters) {
        const QString ch = QString::fromUcs4(&c, 1);
        ASSERT_EQ(ch.size(), 2);
        const QByteArray utf8 = ch.toUtf8();
        SCOPED_TRACE(utf8.toHex().toStdString());
        struct Row {
            QByteArray bytes;
            QString name;     // as the library reads it
            QString readable; // as people see it
        };
        const QList<Row> rows = {
            {"photo" + utf8 + ".jpg", "photo" + ch + ".jpg", "photo" + ch + ".jpg"},
            {utf8 + utf8, ch + ch, ch + ch},
            // Beside a real escaped byte: only the byte is one.
            {utf8 + "\xf7", ch + escape(0xf7), ch + QChar(QChar::ReplacementCharacter)},
            {"\xf7" + utf8, escape(0xf7) + ch, QChar(QChar::ReplacementCharacter) + ch},
            {"\xf0\x9f" + utf8, escape(0xf0) + escape(0x9f) + ch,
             QString(2, QChar(QChar::ReplacementCharacter)) + ch},
        };
        for (const Row &r : rows) {
            const QString name = nameFromNative(r.bytes);
            EXPECT_EQ(name, r.name);
            EXPECT_EQ(nativeName(name), r.bytes);
            EXPECT_EQ(holdsRawBytes(name), !QUtf8StringView(r.bytes).isValidUtf8());
            EXPECT_EQ(readableName(name), r.readable);
        }
    }
}
