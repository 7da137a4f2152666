#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace HostProbe
{
    // Ends the whole process when a run has not finished in time, whatever
    // the message thread or a plug-in is stuck in. Stopping it (destruction)
    // is the only way to keep the process alive past the deadline.
    class Watchdog
    {
    public:
        explicit Watchdog (int timeoutMs);
        ~Watchdog();

        Watchdog (const Watchdog&) = delete;
        Watchdog& operator= (const Watchdog&) = delete;

        static constexpr int exitCodeOnTimeout = 124;

    private:
        void watch (int timeoutMs);

        std::mutex mutex;
        std::condition_variable wake;
        bool stopped = false;
        std::thread thread;
    };
} // namespace HostProbe
