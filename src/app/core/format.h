#pragma once

#include <QString>

#include <chrono>
#include <cstdint>

namespace mv {

// "0 B", "1023 B", "1.5 KB" … "2048.0 TB": steps of 1024, one decimal past bytes,
// rounded to the nearest tenth with halves going up.
QString formatBytes(std::int64_t bytes);

// "7", "1,234", "1,234,567": decimal digits with a comma between groups of three.
QString formatCount(std::int64_t n);

// "45s", "2m 5s", "3h 7m"; parts cut toward zero.
QString formatDuration(std::chrono::microseconds duration);

} // namespace mv
