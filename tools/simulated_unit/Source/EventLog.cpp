/*
 * Writes the event log as JSON lines to a file opened by open; until open succeeds, emit does
 * nothing. Each line is built whole in memory, stamped with a running sequence number, and written
 * with write() to a file opened with O_APPEND.
 */
#include "EventLog.h"

#include "Clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace simunit
{
    EventLog::~EventLog()
    {
        if (fd >= 0)
            ::close (fd);
    }

    bool EventLog::open (const std::string& path, std::string& error)
    {
        // O_TRUNC empties the log of an earlier run; O_CLOEXEC keeps the descriptor out of any
        // program this process executes.
        fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);

        if (fd < 0)
        {
            error = "cannot open log file " + path + ": " + std::strerror (errno);
            return false;
        }

        return true;
    }

    void EventLog::emit (const std::string& unit, const char* event, const std::string& peer,
                         const JsonObject& details)
    {
        if (fd < 0)
            return;

        // now is in microseconds: 1234567 gives the stamp "1234.567" milliseconds.
        const Micros now = nowMicros();
        char stamp[48];
        std::snprintf (stamp, sizeof (stamp), "%lld.%03lld",
                       static_cast<long long> (now / 1000), static_cast<long long> (now % 1000));

        std::string line = "{\"t_ms\":";
        line += stamp;
        line += ",\"seq\":" + std::to_string (++sequence);
        line += ",\"unit\":" + jsonQuote (unit);
        line += ",\"event\":" + jsonQuote (event);
        line += ",\"peer\":" + jsonQuote (peer);

        // Details with no members add nothing, so a line without details ends right after "peer".
        if (! details.members().empty())
            line += "," + details.members();

        line += "}\n";

        const char* data = line.data();
        std::size_t left = line.size();

        // A regular file takes the whole line at once; the loop only guards
        // against an interrupted call.
        while (left > 0)
        {
            const ssize_t written = ::write (fd, data, left);

            if (written < 0)
            {
                if (errno == EINTR)
                    continue;

                // Any other write error drops the rest of the line without a report, so a failing
                // log never stops the simulator.
                return;
            }

            data += written;
            left -= static_cast<std::size_t> (written);
        }
    }
} // namespace simunit
