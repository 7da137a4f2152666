#include "ProcessThreads.h"

#include <dirent.h>

namespace HostProbe
{
    // One entry per thread of this process.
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
} // namespace HostProbe
