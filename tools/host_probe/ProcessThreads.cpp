#include "ProcessThreads.h"

#include <chrono>
#include <dirent.h>
#include <thread>

namespace HostProbe
{
    int countProcessThreads()
    {
        auto* folder = ::opendir ("/proc/self/task");

        if (folder == nullptr)
            return -1;

        int count = 0;

        while (const auto* entry = ::readdir (folder))
            if (entry->d_name[0] != '.')
                ++count;

        ::closedir (folder);
        return count;
    }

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
