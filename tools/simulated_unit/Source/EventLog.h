#pragma once

#include "Json.h"

#include <cstdint>
#include <string>

namespace simunit
{
    // The machine-readable record of everything the units receive and send:
    // one JSON object per line, written with a single write() so that a
    // reader never sees half a line from a finished event, and nothing sits
    // in a buffer when the process dies.
    //
    // Every line starts with the same members:
    //   "t_ms"  CLOCK_MONOTONIC in milliseconds (fraction in microseconds)
    //   "seq"   running number of the line, from 1
    //   "unit"  the unit's name, "" for events of the whole program
    //   "event" what happened
    //   "peer"  "address:port" of the other side, "" when there is none
    class EventLog
    {
    public:
        EventLog() = default;
        ~EventLog();

        EventLog (const EventLog&) = delete;
        EventLog& operator= (const EventLog&) = delete;

        // Creates (or empties) the file. Returns false with a reason.
        bool open (const std::string& path, std::string& error);

        void emit (const std::string& unit, const char* event, const std::string& peer,
                   const JsonObject& details = {});

        // Each state datagram is logged unless a test that floods the
        // receiver switches that off to keep the file small.
        bool logsStreamDatagrams() const { return streamDatagrams; }
        void setLogsStreamDatagrams (bool shouldLog) { streamDatagrams = shouldLog; }

    private:
        int fd = -1;
        std::int64_t sequence = 0;
        bool streamDatagrams = true;
    };
} // namespace simunit
