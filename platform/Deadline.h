#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

namespace Platform
{
    // A bounded wait as a point in time, so that a wait made of several
    // system calls never adds up to more than it was given.
    using SteadyClock = std::chrono::steady_clock;

    inline SteadyClock::time_point deadlineAfter (int timeoutMs) noexcept
    {
        return SteadyClock::now() + std::chrono::milliseconds (std::max (0, timeoutMs));
    }

    // What is left of a wait, in whole milliseconds rounded up; 0 once it
    // has passed. Rounded down, the last fraction of a millisecond would be
    // waited for with zero time-outs, spinning on a processor.
    inline int msUntil (SteadyClock::time_point deadline) noexcept
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds> (deadline - SteadyClock::now()).count();
        return (int) std::clamp<decltype (left)> (left, 0, std::numeric_limits<int>::max());
    }
} // namespace Platform
