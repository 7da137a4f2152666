#include <windows.h>
#include <mmsystem.h>

#include "platform/Clock.h"

namespace Platform
{
    namespace
    {
        class SystemClock final : public Clock
        {
        public:
            // The multimedia timer: milliseconds since Windows started, in 32
            // bits, so it wraps after about 49.7 days; every reader goes
            // through counterElapsed.
            juce::uint32 millisecondCounter() const noexcept override
            {
                return (juce::uint32) timeGetTime();
            }

            juce::int64 wallClockMs() const noexcept override
            {
                return juce::Time::currentTimeMillis();
            }
        };
    } // namespace

    Clock& Clock::system() noexcept
    {
        static SystemClock clock;
        return clock;
    }
} // namespace Platform
