#pragma once

#include <string>
#include <vector>

namespace ToolTests
{
    struct ChildOutcome
    {
        bool started = false;
        bool timedOut = false;
        int exitCode = -1;          // -1 when the child did not exit normally
        int signal = 0;             // the signal that ended it, if one did
        std::string standardOutput;
        std::string standardError;
        std::string failure;        // why it could not be started
    };

    // Runs a program with exactly `environment` ("NAME=value" entries) and
    // captures its output. The child leads a process group of its own, so
    // anything it starts (an X server, say) is killed with it when the
    // deadline passes; the call never waits longer than `timeoutMs` plus a
    // moment to reap.
    ChildOutcome runChildProcess (const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment,
                                  int timeoutMs);

    // The absolute path of `program` on PATH, or empty.
    std::string findOnPath (const std::string& program);
} // namespace ToolTests
