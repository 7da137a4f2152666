#pragma once

#include <cstdint>
#include <ctime>

namespace simunit
{
    // Microseconds on CLOCK_MONOTONIC, the clock std::chrono::steady_clock
    // reads on Linux: a test can compare the log's time stamps with its own.
    using Micros = std::int64_t;

    inline Micros nowMicros()
    {
        timespec ts {};
        clock_gettime (CLOCK_MONOTONIC, &ts);
        return static_cast<Micros> (ts.tv_sec) * 1000000 + static_cast<Micros> (ts.tv_nsec / 1000);
    }

    constexpr Micros millis (std::int64_t ms) { return ms * 1000; }
    constexpr Micros seconds (std::int64_t s) { return s * 1000000; }
} // namespace simunit
