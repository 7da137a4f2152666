#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace TestSupport
{
    // One JSON value from the simulated unit's log. Strings hold bytes: the
    // tool writes every byte outside printable ASCII as \u00XX, and each
    // such escape reads back as that one byte.
    struct SimJson
    {
        enum class Type { null, boolean, number, string, array, object };

        Type type = Type::null;
        bool boolean = false;
        double number = 0.0;
        std::string string;
        std::vector<SimJson> items;
        std::vector<std::pair<std::string, SimJson>> members;

        const SimJson* find (const std::string& key) const;

        static std::optional<SimJson> parse (const std::string& text);
    };

    // One line of the log. Every line has these members; the others depend
    // on the kind (see tools/simulated_unit/README.md).
    struct SimEvent
    {
        double timeMs = 0.0;   // CLOCK_MONOTONIC, the clock of std::chrono::steady_clock
        long long seq = 0;
        std::string unit;
        std::string kind;      // the "event" member
        std::string peer;
        SimJson fields;        // the whole object
        std::string line;      // the raw line, for failure messages

        std::string text (const std::string& key) const;                 // "" when absent
        double number (const std::string& key, double fallback = 0.0) const;
        bool flag (const std::string& key) const;
        std::chrono::steady_clock::time_point time() const;
    };

    struct SimUnitOptions
    {
        std::string address;
        std::string serial;        // "" lets the tool derive one from the address
        int httpPort = 80;
        int streamPort = 50001;
        std::string extra;         // further key=value pairs of --unit, comma-separated
    };

    // Starts the simulated_unit tool as a child process, drives it through
    // its stdin command channel and reads its event log. Every wait is
    // bounded; the destructor stops the process (quit, then SIGTERM, then
    // SIGKILL) and removes a temporary log unless the test has failed.
    class SimulatedUnit
    {
    public:
        struct Options
        {
            std::vector<SimUnitOptions> units;
            std::vector<std::string> extraArguments;   // e.g. "--quiet-stream"
            std::vector<std::string> launchPrefix;     // e.g. { "ip", "netns", "exec", "ns1" }
            std::string logPath;                       // "" = a temporary file
            int maximumLifetimeSeconds = 300;
            int readyTimeoutMs = 5000;
        };

        struct Reply
        {
            bool ok = false;
            std::string text;      // after "ok " / "err ", or why no reply came
        };

        using Predicate = std::function<bool (const SimEvent&)>;

        SimulatedUnit() = default;
        ~SimulatedUnit();

        SimulatedUnit (const SimulatedUnit&) = delete;
        SimulatedUnit& operator= (const SimulatedUnit&) = delete;

        // Starts the process and waits for its "ready" line. False with
        // error() set when it does not come up.
        bool start (Options options);
        const std::string& error() const { return lastError; }

        // One command line; waits for its reply line.
        Reply command (const std::string& line, int timeoutMs = 3000);

        // Shorthand for command(...).ok.
        bool run (const std::string& line, int timeoutMs = 3000) { return command (line, timeoutMs).ok; }

        // The log so far, in order.
        std::vector<SimEvent> events();
        std::vector<SimEvent> events (const Predicate& match);
        std::size_t eventCount();

        // The first event at index fromIndex or later that matches, waiting
        // up to timeoutMs for it to be written.
        std::optional<SimEvent> waitForEvent (const Predicate& match, int timeoutMs, std::size_t fromIndex = 0);

        // Waits up to timeoutMs until at least `count` events match.
        bool waitForCount (const Predicate& match, std::size_t count, int timeoutMs);

        // Ways to end it. stop() asks with "quit" and escalates after
        // timeoutMs; it returns the exit code (128 + signal when killed,
        // -1 when nothing was running).
        int stop (int timeoutMs = 5000);
        void closeInput();
        bool sendSignal (int signalNumber);
        std::optional<int> waitForExit (int timeoutMs);
        bool running();

        pid_t pid() const { return child; }
        const std::string& logPath() const { return log; }

        static std::string executablePath();

        // Text as a quoted command argument: "..." with \r \n \t \\ \" \xHH.
        static std::string quote (const std::string& bytes);

        // A loopback address of this process alone (127.A.B.index+1, from
        // the process id), so that test processes running side by side in
        // one network namespace never bind the same address. index: 0..253.
        static std::string loopbackAddress (int index);

        // A UDP port for a stream, which test processes running side by
        // side never share (PortReservation.h). 0 on failure.
        static int freeUdpPort();

    private:
        std::optional<std::string> readLine (int timeoutMs);
        void readNewLogLines();

        pid_t child = -1;
        int input = -1;    // our end of the tool's stdin
        int output = -1;   // our end of the tool's stdout
        std::optional<int> exitCode;
        std::string pendingOutput;
        std::string log;
        bool temporaryLog = false;
        std::string lastError;

        std::vector<SimEvent> parsedEvents;
        std::string pendingLog;
        long long logOffset = 0;
    };

    // Matches events of one kind, optionally of one unit only.
    SimulatedUnit::Predicate eventIs (const std::string& kind, const std::string& unit = {});
} // namespace TestSupport
