/*
 * Polls the thread count every 20 milliseconds until it falls to the limit or the timeout passes;
 * for any limit of zero or more, an unreadable count of -1 ends the wait at once.
 */
#include "ProcessThreads.h"

#include <chrono>
#include <thread>

namespace HostProbe
{
    int waitForThreadsAtMost (int limit, int timeoutMs)
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
        auto count = countProcessThreads();

        while (count > limit && Clock::now() < deadline)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            count = countProcessThreads();
        }

        return count;
    }
} // namespace HostProbe
