/*
 * Turns byte counts, durations and plain counts into short display texts. The functions share no
 * state and use integer arithmetic throughout, so no result depends on floating-point rounding.
 * Byte counts and plain counts below zero are shown as zero.
 */
#include "app/core/format.h"

namespace mv {

QString formatBytes(std::int64_t bytes) {
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB"};
    if (bytes <= 0)
        return QStringLiteral("0 B");
    // Exact integer arithmetic: the shown tenths are round(bytes * 10 / 1024^u) with
    // halves up, which binary floating point (and printf's ties-to-even) gets wrong.
    int u = 0;
    unsigned __int128 divisor = 1;
    // Stops at the last unit, so larger values just get a longer whole part.
    while (u < 4 && (unsigned __int128)bytes >= divisor * 1024) {
        divisor *= 1024;
        ++u;
    }
    if (u == 0)
        return QString::number(bytes) + QStringLiteral(" B");
    // Adding half a divisor before dividing rounds halves up: 1536 bytes give (30720 + 1024) /
    // 2048 = 15 tenths, "1.5 KB". The factor 20 can pass 64 bits, hence the wide type.
    const unsigned __int128 tenths = ((unsigned __int128)bytes * 20 + divisor) / (divisor * 2);
    const auto whole = std::uint64_t(tenths / 10);
    const auto frac = unsigned(tenths % 10);
    return QStringLiteral("%1.%2 %3").arg(whole).arg(frac).arg(QLatin1String(units[u]));
}

QString formatDuration(std::chrono::microseconds d) {
    using namespace std::chrono;
    const auto h = duration_cast<hours>(d).count();
    if (h > 0) {
        const auto m = duration_cast<minutes>(d).count() - 60 * h;
        return QStringLiteral("%1h %2m").arg(h).arg(m);
    }
    const auto m = duration_cast<minutes>(d).count();
    if (m < 1)
        return QStringLiteral("%1s").arg(duration_cast<seconds>(d).count());
    const auto s = duration_cast<seconds>(d).count() - 60 * m;
    return QStringLiteral("%1m %2s").arg(m).arg(s);
}

QString formatCount(std::int64_t n) {
    const QString digits = QString::number(n < 0 ? 0 : n);
    QString out;
    out.reserve(digits.size() + digits.size() / 3);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: for 1234567 before index 1
        // (6 left) and index 4 (3 left).
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += QLatin1Char(',');
        out += digits.at(i);
    }
    return out;
}

} // namespace mv
