/*
 * Backs Clock::system() with one shared clock whose two readings come straight from JUCE's
 * millisecond counter and wall-clock time.
 */
#include "platform/Clock.h"

namespace Platform
{
    namespace
    {
        class SystemClock final : public Clock
        {
        public:
            juce::uint32 millisecondCounter() const noexcept override
            {
                return juce::Time::getMillisecondCounter();
            }

            juce::int64 wallClockMs() const noexcept override
            {
                return juce::Time::currentTimeMillis();
            }
        };
    } // namespace

    Clock& Clock::system() noexcept
    {
        // Built on the first call; every later call returns this same object.
        static SystemClock clock;
        return clock;
    }
} // namespace Platform
