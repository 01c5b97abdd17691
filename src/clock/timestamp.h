#pragma once

#include <QString>

#include <compare>
#include <cstdint>

namespace mv {

// A point in time with microsecond resolution (QDateTime keeps only milliseconds).
struct Timestamp {
    std::int64_t us = 0; // since the Unix epoch, UTC

    static Timestamp now();
    static Timestamp fromUs(std::int64_t us) { return {us}; }
    static Timestamp fromMs(std::int64_t ms) { return {ms * 1000}; }

    std::int64_t ms() const;      // floor
    std::int64_t seconds() const; // floor

    // ISO-8601 local time without zone: 2024-05-01T09:03:07.123, plus three more digits
    // of microseconds when they are not zero.
    QString toLocalIso() const;

    friend auto operator<=>(const Timestamp &, const Timestamp &) = default;
};

} // namespace mv
