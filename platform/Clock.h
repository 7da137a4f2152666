#pragma once

#include <juce_core/juce_core.h>

namespace Platform
{
    // Time as the product reads it. Guards and heartbeats use the 32-bit
    // millisecond counter and must survive its wrap-around; the link
    // scheduler's intervals use wall-clock milliseconds. Tests hand in their
    // own clock to step time without sleeping.
    class Clock
    {
    public:
        virtual ~Clock() = default;

        // Milliseconds since an arbitrary start; wraps every 2^32 ms.
        virtual juce::uint32 millisecondCounter() const noexcept = 0;

        // Milliseconds since 1970.
        virtual juce::int64 wallClockMs() const noexcept = 0;

        // The real clocks of this machine.
        static Clock& system() noexcept;
    };

    // Milliseconds from `earlier` to `later` on the 32-bit counter, correct
    // across one wrap-around of the counter.
    constexpr juce::uint32 counterElapsed (juce::uint32 earlier, juce::uint32 later) noexcept
    {
        return later - earlier;
    }
} // namespace Platform
