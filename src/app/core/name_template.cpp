/*
 * Expands naming templates with an asset's details into file names and folder paths. A context
 * carries the raw facts; a helper derives date parts, kind and fallbacks from it, and a single
 * pass puts the values in place of the placeholders. Cleaning comes after replacement, so
 * characters brought in by album or device names are cleaned as well. A "/" from a value thus
 * becomes "_" in a file name but separates folders in a path. Previews take the same route with a
 * fixed sample context.
 */
#include "app/core/name_template.h"

#include "app/core/name_chars.h"
#include "photolib/asset.h"

#include <QStringList>

#include <array>
#include <optional>

namespace mv {

namespace {

// Fixed en-US names: file names must not change with the user's locale.
constexpr std::array<const char *, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char *, 12> kLongMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};

// Both extension tables must stay in lower case, because kindToken lowers the extension before it
// looks here and the comparison is exact.
constexpr std::array<const char *, 10> kVideoExtensions = {"mov", "mp4",  "m4v",  "avi",  "mts",
                                                           "m2ts", "mxf", "3gp", "insv", "mkv"};
constexpr std::array<const char *, 23> kRawExtensions = {"cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2",
                                                         "raf", "dng", "orf", "rw2", "pef", "srw", "x3f", "3fr",
                                                         "fff", "iiq", "rwl", "erf", "mef", "mos", "gpr"};

template <size_t N> bool contains(const std::array<const char *, N> &list, const QString &value) {
    for (const char *item : list) {
        if (value == QLatin1String(item))
            return true;
    }
    return false;
}

// Decimal digits, zero-padded; always ASCII whatever the locale.
QString digits(qint64 value, int width) { return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0')); }

// The 22 replacement values of one context.
class Values {
public:
    explicit Values(const NameContext &c) : m_context(c) {
        // An invalid date gives zeros rather than a name taken from outside the tables.
        const QDate date = c.date.date();
        const QTime time = c.date.time();
        m_year = date.isValid() ? date.year() : 0;
        m_month = date.isValid() ? date.month() : 0;
        m_day = date.isValid() ? date.day() : 0;
        m_hour = time.isValid() ? time.hour() : 0;
        m_minute = time.isValid() ? time.minute() : 0;
        m_second = time.isValid() ? time.second() : 0;
        m_kind = NameTemplate::kindToken(c.filename, c.isVideo);
        // The source falls back to the device, and {cam} and {card} fall back to the source in
        // turn.
        m_source = c.source.isEmpty() ? c.device : c.source;
    }

    // No value means an unknown name, which the caller leaves in the text as written. A known name
    // with nothing to say answers an empty string instead, and its placeholder disappears. Names
    // are case-sensitive: {MM} is the month, {mm} the minute.
    std::optional<QString> value(QStringView name) const {
        const NameContext &c = m_context;
        if (name == u"yyyy")
            return digits(m_year, 4);
        // The remainder of a negative year is negative; adding 100 and reducing again keeps it
        // within 0 to 99. 2026 gives "26", -1 gives "99".
        if (name == u"yy")
            return digits(((m_year % 100) + 100) % 100, 2);
        if (name == u"MM")
            return digits(m_month, 2);
        if (name == u"MMM")
            return monthName(kShortMonths);
        if (name == u"MMMM")
            return monthName(kLongMonths);
        if (name == u"dd")
            return digits(m_day, 2);
        if (name == u"HH")
            return digits(m_hour, 2);
        if (name == u"mm")
            return digits(m_minute, 2);
        if (name == u"ss")
            return digits(m_second, 2);
        if (name == u"album")
            return c.album;
        // Coarser than {kind}: whatever is neither video nor RAW, an unknown extension included,
        // counts as a photo.
        if (name == u"type")
            return m_kind == u"Video" ? QStringLiteral("Videos")
                   : m_kind == u"RAW" ? QStringLiteral("RAW")
                                      : QStringLiteral("Photos");
        if (name == u"device")
            return c.device;
        if (name == u"name")
            return NameTemplate::baseName(c.filename);
        if (name == u"ext")
            return NameTemplate::extension(c.filename);
        if (name == u"width")
            return QString::number(c.width);
        if (name == u"height")
            return QString::number(c.height);
        if (name == u"id")
            return c.id;
        if (name == u"ymd")
            return digits(m_year, 4) + u'-' + digits(m_month, 2) + u'-' + digits(m_day, 2);
        if (name == u"kind")
            return m_kind;
        if (name == u"source")
            return m_source;
        if (name == u"cam")
            return c.camera.isEmpty() ? m_source : c.camera;
        if (name == u"card")
            return c.card.isEmpty() ? m_source : c.card;
        return std::nullopt;
    }

private:
    QString monthName(const std::array<const char *, 12> &names) const {
        // Month 0 stands for an invalid date. It gives an empty name and must not reach the table,
        // where it would index -1.
        if (m_month < 1 || m_month > 12)
            return {};
        return QString::fromLatin1(names[m_month - 1]);
    }

    // A reference, so the context must outlive this object; replacePlaceholders uses it only
    // within one call.
    const NameContext &m_context;
    int m_year = 0, m_month = 0, m_day = 0, m_hour = 0, m_minute = 0, m_second = 0;
    QString m_kind;
    QString m_source;
};

bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// One pass over the template: a placeholder is "{" letters "}" naming a known value;
// everything else, values included, is copied as it stands.
QString replacePlaceholders(const QString &pattern, const NameContext &context) {
    const Values values(context);
    QString out;
    out.reserve(pattern.size() + 32);
    qsizetype i = 0;
    while (i < pattern.size()) {
        if (pattern[i] == u'{') {
            qsizetype end = i + 1;
            while (end < pattern.size() && isAsciiLetter(pattern[end]))
                ++end;
            // The name must be closed by "}" and hold at least one letter, so "{}" and an
            // unfinished "{yyyy" stay as text.
            if (end < pattern.size() && pattern[end] == u'}' && end > i + 1) {
                if (const auto value = values.value(QStringView(pattern).mid(i + 1, end - i - 1))) {
                    out += *value;
                    // Moves past the placeholder in the pattern, not in the output, so inserted
                    // values are not expanded again: an album called "{id}" keeps that name.
                    i = end + 1;
                    continue;
                }
            }
        }
        // A brace that starts no known placeholder is copied alone and the scan goes on right
        // behind it, so "{{yyyy}" becomes "{2026" for a date in 2026.
        out += pattern[i];
        ++i;
    }
    return out;
}

QString cleanPath(const QString &text) {
    QStringList segments;
    // Segments that are empty after cleaning are dropped, so "/2026//04/" becomes "2026/04".
    // Segments of dots alone vanish too, because trailing dots are cut: "a/../b" becomes "a/b",
    // and the result has no leading "/" or parent step.
    for (const QString &piece : text.split(u'/')) {
        const QString segment = NameTemplate::sanitizeSegment(piece);
        if (!segment.isEmpty())
            segments << segment;
    }
    return segments.join(u'/');
}

} // namespace

NameContext NameContext::fromAsset(const photolib::Asset &asset, const QString &album, const QString &device,
                                   const QString &filename) {
    NameContext c;
    // Whole milliseconds, rounded toward the past like the seconds of the asset.
    const std::int64_t ms = asset.createdUs >= 0 ? asset.createdUs / 1000 : -((-asset.createdUs + 999) / 1000);
    // Local time, so the name shows the clock time of the zone this program runs in.
    c.date = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    c.isVideo = asset.isVideo();
    // The size as the picture is seen, which is what a "{width}x{height}" name means.
    c.width = asset.displayWidth();
    c.height = asset.displayHeight();
    c.id = asset.id;
    c.album = album;
    c.device = device;
    c.filename = filename;
    // Camera and card are not set here, so {cam} and {card} give the device unless the caller
    // fills them in afterwards.
    c.source = device;
    return c;
}

// May answer an empty string, for instance when the placeholders have no values; callers that need
// a usable name go through expandFileName or fileNameFor.
QString NameTemplate::expand(const QString &pattern, const NameContext &context, bool isPath) {
    const QString expanded = replacePlaceholders(pattern, context);
    return isPath ? cleanPath(expanded) : sanitizeSegment(expanded);
}

// Falls back in steps until something is left: the pattern, then the file's own base name, then a
// fixed word. A pattern "..." is cleaned to nothing and so takes the base name.
QString NameTemplate::expandFileName(const QString &pattern, const NameContext &context) {
    QString name = expand(pattern, context, false);
    if (name.isEmpty())
        name = sanitizeSegment(baseName(context.filename));
    if (name.isEmpty())
        name = QStringLiteral("item");
    return name;
}

// Replacement is one character for one, which keeps the indices of text and out equal during the
// loop. The length changes only afterwards, when the ends are trimmed.
QString NameTemplate::sanitizeSegment(const QString &text) {
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t u = out[i].unicode();
        // Decided on the text as given: a replaced half of a pair must not decide its other half.
        if (isRefusedInName(text, i) || u == u'/' || u == u'<' || u == u'>' || u == u':' || u == u'"' ||
            u == u'\\' || u == u'|' || u == u'?' || u == u'*')
            out[i] = u'_';
    }
    // Comes after the replacement, so a newline at the end has already become "_" and stays
    // visible as such.
    out = out.trimmed();
    qsizetype end = out.size();
    // Dots and spaces are cut together because they can alternate: "a. ." becomes "a". Leading
    // dots are kept.
    while (end > 0 && (out[end - 1] == u'.' || out[end - 1] == u' '))
        --end;
    out.truncate(end);
    return out;
}

// The order decides: the video flag wins over the extension, then the tables, then the extension
// itself in upper case. "a.heic" gives "HEIC", "a.jpeg" joins "JPG", and a name without an
// extension gives "Other".
QString NameTemplate::kindToken(const QString &filename, bool isVideo) {
    const QString ext = extension(filename).toLower();
    if (isVideo || contains(kVideoExtensions, ext))
        return QStringLiteral("Video");
    if (contains(kRawExtensions, ext))
        return QStringLiteral("RAW");
    if (ext == u"jpeg")
        return QStringLiteral("JPG");
    if (!ext.isEmpty())
        return ext.toUpper();
    return QStringLiteral("Other");
}

QString NameTemplate::baseName(const QString &filename) {
    const qsizetype dot = filename.lastIndexOf(u'.');
    // A leading dot does not start an extension here, so ".jpg" is its own base name and the
    // result is empty only for an empty file name.
    if (dot <= 0)
        return filename;
    return filename.left(dot);
}

QString NameTemplate::extension(const QString &filename) {
    const qsizetype dot = filename.lastIndexOf(u'.');
    if (dot < 0)
        return {};
    return filename.mid(dot + 1);
}

// Fixed values keep previews the same on each call. The camera is left empty, so {cam} shows the
// source.
NameContext NameTemplate::sampleContext() {
    NameContext c;
    c.date = QDateTime(QDate(2026, 4, 17), QTime(9, 41, 32));
    c.isVideo = false;
    c.width = 4032;
    c.height = 3024;
    c.id = QStringLiteral("A1B2C3D4");
    c.album = QStringLiteral("Recents");
    c.device = QStringLiteral("My Phone");
    c.filename = QStringLiteral("IMG_4821.jpg");
    c.source = QStringLiteral("Canon EOS R5");
    c.card = QStringLiteral("EOS_DIGITAL");
    return c;
}

// Looks at the pattern and not at the expanded text, so a dot that comes in with an album or file
// name does not count.
bool NameTemplate::writesExtension(const QString &pattern) {
    // Placeholders hold letters only, so every "." of a template is its own.
    return pattern.contains(QLatin1String("{ext}")) || pattern.contains(u'.');
}

// Ensures the file's own extension unless the pattern takes care of it: "{name}" for
// "IMG_4821.jpg" expands to "IMG_4821" and then gets ".jpg".
QString NameTemplate::fileNameFor(const QString &pattern, const NameContext &context) {
    QString name = expand(pattern, context, false);
    // A template that writes nothing falls back to the file's own name; only a
    // template that wrote a name can have written its extension too.
    if (!name.isEmpty() && writesExtension(pattern))
        return name;
    // Expanding again gives the same empty text, so this call goes straight to its fallbacks.
    if (name.isEmpty())
        name = expandFileName(pattern, context);
    // The file's own extension: from its last "." when that is neither its first nor
    // its last character.
    const qsizetype dot = context.filename.lastIndexOf(u'.');
    if (dot <= 0 || dot == context.filename.size() - 1)
        return name;
    // Taken with its dot and cleaned like other text. Cleaning can leave nothing of it, hence the
    // size test below.
    const QString extension = sanitizeSegment(context.filename.mid(dot));
    // The comparison ignores case, so a name that already ends in ".JPG" does not get a second
    // ".jpg".
    if (extension.size() > 1 && !name.endsWith(extension, Qt::CaseInsensitive))
        name += extension;
    return name;
}

// Uses plain expansion, so the preview shows what the pattern itself writes: no fallback name and
// no added extension.
QString NameTemplate::previewFilename(const QString &pattern) { return expand(pattern, sampleContext(), false); }

QString NameTemplate::previewFolder(const QString &pattern) { return expand(pattern, sampleContext(), true); }

} // namespace mv
