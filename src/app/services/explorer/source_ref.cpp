/*
 * Builds the text keys by which sources are told apart, and turns such keys back into references.
 * The constructor joins a kind's prefix to a folded form of the value, and parse cuts a key at its
 * first colon and goes through the same named constructors, so a key read back is folded again by
 * the same rules. UDIDs are normalised before they reach the base class. For cards, dcimSignature
 * derives a value from folder names and makerNames turns it into display text.
 */
#include "app/services/explorer/source_ref.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <utility>

namespace mv {

namespace {

// These prefixes are repeated as literals in parse and the two must agree. Keys are stored, so a
// changed prefix leaves saved ones unreadable.
QString prefixOf(SourceRef::Kind kind)
{
    switch (kind) {
    case SourceRef::Kind::appleDevice:
        return QStringLiteral("ios:");
    case SourceRef::Kind::camera:
        return QStringLiteral("ptp:");
    case SourceRef::Kind::volume:
        return QStringLiteral("vol:");
    case SourceRef::Kind::card:
        return QStringLiteral("card:");
    case SourceRef::Kind::share:
        return QStringLiteral("share:");
    case SourceRef::Kind::peer:
        return QStringLiteral("peer:");
    case SourceRef::Kind::server:
        return QStringLiteral("server:");
    case SourceRef::Kind::folder:
        return QStringLiteral("dir:");
    }
    return {};
}

// Folds only the spelling differences that must not separate two sources. The result goes into the
// key, while value() keeps the text as given.
QString keyValue(SourceRef::Kind kind, const QString &value)
{
    switch (kind) {
    case SourceRef::Kind::camera:
    case SourceRef::Kind::volume:
        return value.toUpper();
    case SourceRef::Kind::share: {
        QString url = value.toLower();
        while (url.endsWith(QLatin1Char('/')))
            url.chop(1);
        return url;
    }
    // UDIDs arrive already normalised; the other kinds compare exactly, case included.
    default:
        return value;
    }
}

// Prefixes are upper case without underscores, because dcimSignature brings names to that form
// before matching.
struct MakerPrefix {
    const char *prefix;
    const char *maker;
};

// Walked in order: the first prefix that begins the remainder names the maker.
constexpr MakerPrefix kMakers[] = {
    {"CANON", "canon"},   {"EOS", "canon"},     {"NIKON", "nikon"},   {"NCD", "nikon"},     {"ND", "nikon"},
    {"NZ", "nikon"},      {"MSDCF", "sony"},    {"SONY", "sony"},     {"FUJI", "fujifilm"}, {"OLYMP", "olympus"},
    {"OMSYS", "olympus"}, {"PANA", "panasonic"}, {"LEICA", "leica"},  {"RICOH", "ricoh"},   {"PENTX", "pentax"},
    {"PENTAX", "pentax"}, {"GOPRO", "gopro"},   {"HASBL", "hasselblad"}, {"SIGMA", "sigma"}, {"APPLE", "apple"},
    {"INSTA", "insta360"},
};

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

} // namespace

// The key is built from m_value, since the parameter has been moved from by then; this relies on
// m_value being declared before m_key.
SourceRef::SourceRef(Kind kind, QString value)
    : m_kind(kind), m_value(std::move(value)), m_key(prefixOf(kind) + keyValue(kind, m_value))
{
}

AppleDeviceRef::AppleDeviceRef(const QString &udid) : SourceRef(Kind::appleDevice, normalizeUdid(udid)) {}

std::optional<SourceRef> SourceRef::parse(const QString &key)
{
    const qsizetype colon = key.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    const QStringView prefix = QStringView(key).left(colon);
    const QString rest = key.mid(colon + 1);
    if (prefix == u"ios")
        return AppleDeviceRef(rest);
    if (prefix == u"ptp")
        return CameraRef(rest);
    if (prefix == u"vol")
        return VolumeRef(rest);
    if (prefix == u"card")
        return CardRef(rest);
    if (prefix == u"share")
        return ShareRef(rest);
    if (prefix == u"peer")
        return PeerRef(rest);
    if (prefix == u"server")
        return ServerRef(rest);
    if (prefix == u"dir")
        return FolderRef(rest);
    return std::nullopt;
}

QString normalizeUdid(const QString &udid)
{
    QString upper = udid.toUpper();
    // A phone's USB serial is its UDID without the dash of the 8 + 16 digit form.
    static const QRegularExpression dashless(QStringLiteral("^[0-9A-F]{24}$"));
    // Must come before the zeros are stripped, which would change the length matched here.
    // "00008110001a2b3c4d5e801e" becomes "00008110-001A2B3C4D5E801E", then "8110-1A2B3C4D5E801E".
    if (dashless.match(upper).hasMatch())
        upper.insert(8, QLatin1Char('-'));
    QStringList parts = upper.split(QLatin1Char('-'));
    for (QString &part : parts) {
        qsizetype zeros = 0;
        while (zeros < part.size() && part.at(zeros) == QLatin1Char('0'))
            ++zeros;
        part.remove(0, zeros);
    }
    return parts.join(QLatin1Char('-'));
}

// Repeated makers count once: "100CANON", "101CANON" and "102MSDCF" give "canon+sony".
std::optional<QString> dcimSignature(const QStringList &folderNames)
{
    QSet<QString> makers;
    for (const QString &folder : folderNames) {
        const QString name = folder.toUpper();
        // Tested first, as these names lack the three leading digits required below.
        if (name.startsWith(QLatin1String("DJI_"))) {
            makers.insert(QStringLiteral("dji"));
            continue;
        }
        // The length test guards the at() calls and requires something after the digits.
        if (name.size() < 4 || !isAsciiDigit(name.at(0)) || !isAsciiDigit(name.at(1)) || !isAsciiDigit(name.at(2)))
            continue;
        QString rest = name.mid(3);
        // "100_PANA" leaves "PANA", which the table can match.
        rest.remove(QLatin1Char('_'));
        for (const MakerPrefix &row : kMakers) {
            if (rest.startsWith(QLatin1String(row.prefix))) {
                makers.insert(QString::fromLatin1(row.maker));
                break;
            }
        }
    }
    if (makers.isEmpty())
        return std::nullopt;
    // QSet has no stable order; without the sort the same card could get different keys between
    // runs.
    QStringList keys(makers.begin(), makers.end());
    std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) { return QString::compare(a, b) < 0; });
    return keys.join(QLatin1Char('+'));
}

// Keeps the signature's order and shows a key without a display name as it stands; an empty
// signature gives an empty text.
QString makerNames(const QString &signature)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("canon"), QStringLiteral("Canon")},
        {QStringLiteral("nikon"), QStringLiteral("Nikon")},
        {QStringLiteral("sony"), QStringLiteral("Sony")},
        {QStringLiteral("fujifilm"), QStringLiteral("Fujifilm")},
        {QStringLiteral("olympus"), QStringLiteral("OM System")},
        {QStringLiteral("panasonic"), QStringLiteral("Panasonic")},
        {QStringLiteral("leica"), QStringLiteral("Leica")},
        {QStringLiteral("ricoh"), QStringLiteral("Ricoh")},
        {QStringLiteral("pentax"), QStringLiteral("Pentax")},
        {QStringLiteral("gopro"), QStringLiteral("GoPro")},
        {QStringLiteral("hasselblad"), QStringLiteral("Hasselblad")},
        {QStringLiteral("sigma"), QStringLiteral("Sigma")},
        {QStringLiteral("apple"), QStringLiteral("Apple")},
        {QStringLiteral("insta360"), QStringLiteral("Insta360")},
        {QStringLiteral("dji"), QStringLiteral("DJI")},
    };
    QStringList out;
    for (const QString &key : signature.split(QLatin1Char('+')))
        out << names.value(key, key);
    return out.join(QStringLiteral(", "));
}

} // namespace mv
