#include "ProcessThreads.h"

#include <windows.h>
#include <tlhelp32.h>

namespace HostProbe
{
    // The system's snapshot lists the threads of every process; ours are
    // those it names as their owner.
    int countProcessThreads()
    {
        const auto snapshot = CreateToolhelp32Snapshot (TH32CS_SNAPTHREAD, 0);

        if (snapshot == INVALID_HANDLE_VALUE)
            return -1;

        const auto self = GetCurrentProcessId();
        THREADENTRY32 entry {};
        entry.dwSize = sizeof (entry);
        int count = 0;

        for (auto found = Thread32First (snapshot, &entry); found; found = Thread32Next (snapshot, &entry))
            if (entry.th32OwnerProcessID == self)
                ++count;

        CloseHandle (snapshot);
        return count > 0 ? count : -1;
    }
} // namespace HostProbe
