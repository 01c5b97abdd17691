/*
 * Checks the texts shown for byte counts and durations, with tables of inputs and exact results
 * placed mostly at the edges between units.
 */
#include "app/core/format.h"

#include <gtest/gtest.h>

using namespace mv;
using namespace std::chrono;

TEST(Format, Bytes) {
    const std::int64_t KB = 1024, MB = KB * 1024, TB = MB * 1024 * 1024;
    // Units step by 1024, and the unit is chosen before rounding. Negative counts read as zero. TB
    // is the largest unit, so the greatest 64-bit value, just under 2^63, gives 2^63 / 2^40 =
    // 8388608.0 TB.
    const std::pair<std::int64_t, const char *> cases[] = {
        {0, "0 B"},
        {-5, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048576, "1.0 MB"},
        // 1.25 KB exactly: a tie goes up to 1.3 (printf's ties-to-even gives 1.2).
        {1280, "1.3 KB"},
        {1331, "1.3 KB"}, // 1.2998
        {1332, "1.3 KB"},
        {1126, "1.1 KB"}, // 1.0996
        {Q_INT64_C(1047552), "1023.0 KB"},
        {Q_INT64_C(1048575), "1024.0 KB"}, // rounds up without changing the unit
        {TB, "1.0 TB"},
        {2048 * TB, "2048.0 TB"},
        {std::numeric_limits<std::int64_t>::max(), "8388608.0 TB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(formatBytes(bytes), text) << bytes;
}

TEST(Format, Duration) {
    // Fractions are cut toward zero, not rounded: 59.9 s gives 59s and -59.9 s gives -59s. From
    // one hour on the seconds are dropped, so 3 h 7 min 40 s gives 3h 7m.
    const std::pair<microseconds, const char *> cases[] = {
        {microseconds(0), "0s"},
        {microseconds(59'900'000), "59s"},
        {seconds(45), "45s"},
        {seconds(60), "1m 0s"},
        {seconds(125), "2m 5s"},
        {hours(1), "1h 0m"},
        {hours(3) + minutes(7) + seconds(40), "3h 7m"},
        {seconds(-5), "-5s"},
        {milliseconds(-59'900), "-59s"},
    };
    for (const auto &[d, text] : cases)
        EXPECT_EQ(formatDuration(d), text) << d.count();
}
