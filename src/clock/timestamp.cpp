/*
 * Reads the system clock in microseconds and derives coarser units and local-time text from that
 * one count.
 */
#include "clock/timestamp.h"

#include <chrono>
#include <ctime>

namespace mv {

namespace {
// Division in C++ truncates toward zero, so a negative inexact quotient is lowered by one: -1 /
// 1000 gives 0, then -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}
} // namespace

Timestamp Timestamp::now() {
    using namespace std::chrono;
    return {duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()};
}

std::int64_t Timestamp::ms() const { return floorDiv(us, 1000); }
std::int64_t Timestamp::seconds() const { return floorDiv(us, 1000000); }

QString Timestamp::toLocalIso() const {
    const std::int64_t secs = seconds();
    // Since seconds() rounds down, this stays within 0 to 999999 even before 1970: us = -1 gives
    // secs -1 and micros 999999.
    const std::int64_t micros = us - secs * 1000000;
    const std::time_t t = std::time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    const int millis = int(micros / 1000);
    const int rest = int(micros % 1000);
    if (rest != 0)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, rest);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return QString::fromLatin1(buf);
}

} // namespace mv
