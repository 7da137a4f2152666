/*
 * Runs one thread that waits on a condition variable until the deadline. The destructor sets
 * stopped and wakes the thread so it returns at once. If the deadline comes first, the thread
 * writes a line prepared earlier and ends the process without running exit handlers.
 */
#include "Watchdog.h"

#include "ProbeOutput.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace HostProbe
{
    Watchdog::Watchdog (int timeoutMs)
        : thread ([this, timeoutMs] { watch (timeoutMs); })
    {
    }

    Watchdog::~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stopped = true;
        }

        wake.notify_all();
        thread.join();
    }

    void Watchdog::watch (int timeoutMs)
    {
        // Formatted up front: at the deadline nothing may allocate.
        char line[128];
        std::snprintf (line, sizeof (line),
                       "{\"step\":\"watchdog\",\"error\":\"the run did not end within %d ms\"}\n", timeoutMs);

        std::unique_lock<std::mutex> lock (mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        // True only when stopped was set before the deadline; the predicate also absorbs spurious
        // wakeups.
        if (wake.wait_until (lock, deadline, [this] { return stopped; }))
            return;

        writeLine (line);
        std::_Exit (exitCodeOnTimeout);
    }
} // namespace HostProbe
