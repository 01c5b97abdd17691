/*
 * Turns the text of an FTP folder listing into entries, dropping the lines it cannot use instead
 * of failing the whole listing. parseListing splits the text and gives each line to the parser for
 * its format; both strip line ends, pick out name, kind, size and time, and refuse "." and "..". A
 * size or time that cannot be read leaves just that field unset. Nothing is kept between lines,
 * and the current time comes in as an argument.
 */
#include "app/services/transport/ftp/ftp_listing.h"

#include <QDateTime>
#include <QRegularExpression>

namespace mv::ftp {
namespace {

std::optional<Timestamp> machineTime(QByteArrayView value) {
    // YYYYMMDDHHMMSS, optionally followed by a fraction of a second.
    if (value.size() < 14)
        return std::nullopt;
    // Checking the digits first means toInt below never sees a sign or a blank.
    for (qsizetype i = 0; i < 14; ++i) {
        if (value[i] < '0' || value[i] > '9')
            return std::nullopt;
    }
    auto number = [&](qsizetype from, qsizetype count) { return value.sliced(from, count).toInt(); };
    const QDate date(number(0, 4), number(4, 2), number(6, 2));
    const QTime time(number(8, 2), number(10, 2), number(12, 2));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    std::int64_t micros = 0;
    if (value.size() > 14) {
        if (value[14] != '.')
            return std::nullopt;
        const QByteArrayView fraction = value.sliced(15);
        if (fraction.isEmpty() || fraction.size() > 9)
            return std::nullopt;
        // The first digit is worth 100000 µs, so ".25" gives 200000 + 50000 = 250000. After six
        // digits the scale is 0: digits seven to nine are still checked but add nothing.
        std::int64_t scale = 100000;
        for (const char c : fraction) {
            if (c < '0' || c > '9')
                return std::nullopt;
            micros += (c - '0') * scale;
            scale /= 10;
        }
    }
    const QDateTime moment(date, time, Qt::UTC);
    return Timestamp::fromUs(moment.toMSecsSinceEpoch() * 1000 + micros);
}

// None for empty or non-numeric text, a negative number, or one too large for qint64.
std::optional<qint64> byteCount(QByteArrayView text) {
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    if (!ok || n < 0)
        return std::nullopt;
    return n;
}

int monthNumber(QByteArrayView name) {
    static const char *const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    const QByteArray lower = name.toByteArray().toLower();
    for (int i = 0; i < 12; ++i) {
        if (lower == kMonths[i])
            return i + 1;
    }
    return 0;
}

} // namespace

std::optional<RemoteEntry> parseMachineLine(QByteArrayView line) {
    while (line.endsWith('\r') || line.endsWith('\n'))
        line.chop(1);
    const qsizetype space = line.indexOf(' ');
    if (space <= 0)
        return std::nullopt;
    // Only the first blank separates facts from name, so blanks inside the name survive.
    const QByteArrayView name = line.sliced(space + 1);
    if (name.isEmpty() || name == "." || name == "..")
        return std::nullopt;
    QByteArray type;
    std::optional<QByteArray> size;
    std::optional<QByteArray> modify;
    for (const QByteArray &fact : line.first(space).toByteArray().split(';')) {
        const qsizetype equals = fact.indexOf('=');
        // Also skips the empty piece that a closing ';' leaves after the split.
        if (equals <= 0)
            continue;
        const QByteArray key = fact.first(equals).toLower();
        // Cutting at the first '=' keeps later ones: "type=OS.unix=slink:/a" has the value
        // "OS.unix=slink:/a", which the link test below needs whole.
        const QByteArray value = fact.mid(equals + 1);
        if (key == "type")
            type = value.toLower();
        else if (key == "size")
            size = value;
        else if (key == "modify")
            modify = value;
    }
    RemoteEntry entry;
    entry.name = QString::fromUtf8(name);
    if (type == "dir") {
        entry.isDir = true;
    } else if (type != "file" && !type.startsWith("os.unix=slink") && type != "os.unix=symlink") {
        return std::nullopt; // cdir, pdir, devices, or no type at all
    }
    if (!entry.isDir && size)
        entry.size = byteCount(*size);
    if (modify)
        entry.modified = machineTime(*modify);
    return entry;
}

std::optional<RemoteEntry> parseListLine(QByteArrayView line, Timestamp now) {
    while (line.endsWith('\r') || line.endsWith('\n'))
        line.chop(1);
    // type and permissions, links, owner (and group), size, month, day, time or year,
    // one blank, then the name as it stands (blanks included).
    static const QRegularExpression kParsed(QStringLiteral(
        R"(^([-dlbcps])\S{9}\S*\s+\d+\s+(?:\S+\s+)?\S+\s+(\d+)\s+([A-Za-z]{3})\s+(\d{1,2})\s+(?:(\d{1,2}):(\d{2})|(\d{4})) (.+)$)"));
    const QString text = QString::fromUtf8(line);
    // Groups: 1 type, 2 size, 3 month, 4 day, 5 and 6 hour and minute, 7 year, 8 name. Either 5
    // and 6 or 7 is filled. The optional column lets a line with no group match.
    const QRegularExpressionMatch m = kParsed.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QChar kind = m.captured(1).at(0);
    if (kind != QLatin1Char('-') && kind != QLatin1Char('d') && kind != QLatin1Char('l'))
        return std::nullopt;
    RemoteEntry entry;
    entry.name = m.captured(8);
    if (kind == QLatin1Char('l')) {
        const qsizetype arrow = entry.name.indexOf(QLatin1String(" -> "));
        if (arrow >= 0)
            entry.name.truncate(arrow);
    }
    if (entry.name.isEmpty() || entry.name == QLatin1String(".") || entry.name == QLatin1String(".."))
        return std::nullopt;
    entry.isDir = kind == QLatin1Char('d');
    if (!entry.isDir)
        entry.size = byteCount(m.captured(2).toLatin1());
    const int month = monthNumber(m.captured(3).toLatin1());
    const int day = m.captured(4).toInt();
    // An unknown month drops the line, whereas an impossible day such as 31 April keeps the entry
    // without a time.
    if (month == 0)
        return std::nullopt;
    QDateTime moment;
    if (!m.captured(7).isEmpty()) {
        moment = QDateTime(QDate(m.captured(7).toInt(), month, day), QTime(0, 0), Qt::UTC);
    } else {
        const QDateTime current = QDateTime::fromMSecsSinceEpoch(now.ms(), Qt::UTC);
        const QTime time(m.captured(5).toInt(), m.captured(6).toInt());
        moment = QDateTime(QDate(current.date().year(), month, day), time, Qt::UTC);
        // With `now` at 2 January 2024, "Dec 31 23:50" first becomes 31 December 2024, over a day
        // ahead, and so moves to 2023. The day's margin keeps a file stamped slightly ahead of
        // `now` from landing a year back.
        if (moment.isValid() && moment > current.addDays(1))
            moment = QDateTime(QDate(current.date().year() - 1, month, day), time, Qt::UTC);
    }
    if (moment.isValid())
        entry.modified = Timestamp::fromMs(moment.toMSecsSinceEpoch());
    return entry;
}

QList<RemoteEntry> parseListing(const QByteArray &listing, bool machine, Timestamp now) {
    QList<RemoteEntry> entries;
    for (const QByteArray &line : listing.split('\n')) {
        // A trailing newline leaves an empty last piece, which both parsers refuse.
        std::optional<RemoteEntry> entry = machine ? parseMachineLine(line) : parseListLine(line, now);
        if (entry)
            entries.append(std::move(*entry));
    }
    return entries;
}

} // namespace mv::ftp
