#pragma once

namespace HostProbe
{
    // The number of threads this process has now, or -1 when it cannot be
    // read.
    int countProcessThreads();

    // Waits, for at most `timeoutMs`, until the process has no more than
    // `limit` threads (threads a plug-in ended may take a moment to go), and
    // returns the last count.
    int waitForThreadsAtMost (int limit, int timeoutMs);
} // namespace HostProbe
