/*
 * Reads a date-time text strictly from left to right and turns it into microseconds since the
 * epoch. A small cursor class consumes the characters, and the parser gives up at the first piece
 * that does not fit, so a half-advanced cursor is never used again. The syntax is read first, then
 * the ranges are checked, and only then do the C library's calendar functions see the fields.
 */
#include "app/core/iso_time.h"

#include <ctime>

namespace mv {

namespace {

class Reader {
public:
    explicit Reader(QStringView text) : m_text(text) {}

    bool atEnd() const { return m_pos >= m_text.size(); }
    // At the end this answers a null character, which is neither a digit nor a separator, so
    // take() and digits() fail there without a check of their own.
    QChar peek() const { return atEnd() ? QChar() : m_text[m_pos]; }

    bool take(char c) {
        if (peek() != QLatin1Char(c))
            return false;
        ++m_pos;
        return true;
    }

    // Exactly `count` ASCII digits.
    bool digits(int count, int *out) {
        // The result is written only on success; on failure the digits already read stay consumed.
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const QChar c = peek();
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            value = value * 10 + (c.unicode() - '0');
            ++m_pos;
        }
        *out = value;
        return true;
    }

    // 1 to 6 digits, scaled to microseconds.
    bool fraction(int *micros) {
        int value = 0;
        int count = 0;
        while (!atEnd() && peek() >= QLatin1Char('0') && peek() <= QLatin1Char('9')) {
            // A seventh digit is refused, not cut off, so no precision is lost silently.
            if (count == 6)
                return false;
            value = value * 10 + (peek().unicode() - '0');
            ++count;
            ++m_pos;
        }
        if (count == 0)
            return false;
        // Missing places are filled with zeros: ".25" is read as 25 with two digits and becomes
        // 250000.
        for (int i = count; i < 6; ++i)
            value *= 10;
        *micros = value;
        return true;
    }

private:
    QStringView m_text;
    qsizetype m_pos = 0;
};

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

} // namespace

std::optional<Timestamp> parseIsoTimestamp(QStringView text) {
    Reader r(text);
    int year, month, day, hour, minute, second, micros = 0;
    if (!(r.digits(4, &year) && r.take('-') && r.digits(2, &month) && r.take('-') && r.digits(2, &day) && r.take('T') &&
          r.digits(2, &hour) && r.take(':') && r.digits(2, &minute) && r.take(':') && r.digits(2, &second)))
        return std::nullopt;
    if (r.take('.') && !r.fraction(&micros))
        return std::nullopt;

    enum class Zone { local, utc, offset } zone = Zone::local;
    int offsetMinutes = 0;
    if (r.take('Z')) {
        zone = Zone::utc;
    } else if (r.peek() == QLatin1Char('+') || r.peek() == QLatin1Char('-')) {
        // Both branches consume the sign; the comma expression skips the "+" and then yields 1.
        const int sign = r.take('-') ? -1 : (r.take('+'), 1);
        int oh, om;
        if (!(r.digits(2, &oh) && r.take(':') && r.digits(2, &om)) || oh > 23 || om > 59)
            return std::nullopt;
        zone = Zone::offset;
        // "-05:30" becomes -(5 * 60 + 30) = -330.
        offsetMinutes = sign * (oh * 60 + om);
    }
    if (!r.atEnd())
        return std::nullopt;
    // The calendar functions would carry an excess over, making 31 April into 1 May, so it is
    // refused here. The month is tested before daysInMonth uses it as an index.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    std::time_t seconds;
    if (zone == Zone::local) {
        tm.tm_isdst = -1; // let the zone rules decide whether summer time applies
        seconds = std::mktime(&tm);
        if (seconds == std::time_t(-1) && !(year == 1969 && month == 12 && day == 31))
            return std::nullopt;
    } else {
        // Local time minus its offset is UTC: 12:00 at +02:00 is 10:00. With "Z" the offset is
        // still 0.
        seconds = timegm(&tm) - std::time_t(offsetMinutes) * 60;
    }
    // The fraction counts forward before 1970 too: second -1 with .5 is -500000.
    return Timestamp::fromUs(std::int64_t(seconds) * 1000000 + micros);
}

} // namespace mv
