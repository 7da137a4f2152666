/*
 * Checks that Platform::counterElapsed measures the gap between two readings of a wrapping 32-bit
 * millisecond counter as modulo-2^32 subtraction. It also checks that the system clock's counter
 * advances by about a real sleep.
 */
#include <gtest/gtest.h>

#include "platform/Clock.h"

#include <chrono>
#include <thread>

namespace
{
    // The 32-bit millisecond counter wraps about every 49.7 days; heartbeats
    // and guards that straddle the wrap must still see the true gap.
    TEST (PlatformClock, CounterElapsedIsRightAcrossTheWrap)
    {
        const struct
        {
            juce::uint32 earlier;
            juce::uint32 later;
            juce::uint32 elapsed;
        } cases[] = {
            { 1000u, 1500u, 500u },
            { 42u, 42u, 0u },
            { 0xffffffffu, 0u, 1u },
            { 0xfffffe0cu, 0x000001f4u, 1000u },   // 500 ms before and after the wrap
            { 0x80000000u, 0x7fffffffu, 0xffffffffu },
            { 0u, 0xffffffffu, 0xffffffffu },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String::toHexString ((juce::int64) c.earlier) + " -> "
                          + juce::String::toHexString ((juce::int64) c.later));
            EXPECT_EQ (Platform::counterElapsed (c.earlier, c.later), c.elapsed);
        }

        // 0xfffffff6 is 10 before the wrap and 10 comes 10 after it, giving 20; it also proves
        // counterElapsed is constexpr.
        static_assert (Platform::counterElapsed (0xfffffff6u, 10u) == 20u, "usable in constant expressions");
    }

    TEST (PlatformClock, SystemCounterMovesForward)
    {
        auto& clock = Platform::Clock::system();
        const auto before = clock.millisecondCounter();
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
        const auto after = clock.millisecondCounter();

        // 25 rather than 30 leaves slack for counter granularity.
        EXPECT_GE (Platform::counterElapsed (before, after), 25u);
        // A backward step would wrap to a gap of 0x80000000 or more.
        EXPECT_LT (Platform::counterElapsed (before, after), 0x80000000u) << "went backwards";
    }
} // namespace
