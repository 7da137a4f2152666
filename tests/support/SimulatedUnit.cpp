/*
 * Drives a simulated unit program as a child process and reads what it reports. start builds the
 * command line and spawns the program, with a socket pair as its standard input and a pipe as its
 * standard output, then waits for a line starting with "ready". command writes one line and reads
 * one reply line. Events arrive separately as JSON lines in a log file, which readNewLogLines
 * reads on from where it last stopped and parses with a small reader into SimEvent values for the
 * wait and query methods to scan. stop asks the program to quit, escalates to signals, reaps it
 * and reads the log one last time.
 */
#include "SimulatedUnit.h"
#include "PortReservation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace TestSupport
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // Clamped at 0, since poll with a negative timeout would wait without limit.
        int millisecondsLeft (Clock::time_point deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            return left > 0 ? static_cast<int> (left) : 0;
        }

        // A small recursive-descent reader for the log's JSON.
        class JsonReader
        {
        public:
            // Keeps a reference, so the source text must outlive the reader; SimJson::parse uses
            // the reader within a single expression.
            explicit JsonReader (const std::string& source) : text (source) {}

            std::optional<SimJson> document()
            {
                auto value = parseValue (0);
                skipBlanks();

                // The whole text must be one value followed only by blanks, so "{} x" fails.
                if (! value.has_value() || position != text.size())
                    return std::nullopt;

                return value;
            }

        private:
            void skipBlanks()
            {
                while (position < text.size()
                       && (text[position] == ' ' || text[position] == '\t' || text[position] == '\n' || text[position] == '\r'))
                    ++position;
            }

            bool take (char expected)
            {
                skipBlanks();

                if (position < text.size() && text[position] == expected)
                {
                    ++position;
                    return true;
                }

                return false;
            }

            bool takeWord (const char* word)
            {
                const auto length = std::strlen (word);

                if (text.compare (position, length, word) != 0)
                    return false;

                position += length;
                return true;
            }

            std::optional<SimJson> parseValue (int depth)
            {
                // Nesting deeper than 64 levels fails, which bounds the recursion on deeply nested
                // input.
                if (depth > 64)
                    return std::nullopt;

                skipBlanks();

                if (position >= text.size())
                    return std::nullopt;

                SimJson value;
                const char c = text[position];

                if (c == '{')
                {
                    ++position;
                    value.type = SimJson::Type::object;

                    // The empty object "{}" is handled first. After that a key is required, so a
                    // trailing comma, as in {"a":1,}, fails.
                    if (take ('}'))
                        return value;

                    do
                    {
                        skipBlanks();
                        auto key = parseString();

                        if (! key.has_value() || ! take (':'))
                            return std::nullopt;

                        auto member = parseValue (depth + 1);

                        if (! member.has_value())
                            return std::nullopt;

                        // Members keep their order and duplicates are kept; find returns the first
                        // match.
                        value.members.emplace_back (std::move (*key), std::move (*member));
                    } while (take (','));

                    return take ('}') ? std::optional<SimJson> (std::move (value)) : std::nullopt;
                }

                if (c == '[')
                {
                    ++position;
                    value.type = SimJson::Type::array;

                    if (take (']'))
                        return value;

                    do
                    {
                        auto item = parseValue (depth + 1);

                        if (! item.has_value())
                            return std::nullopt;

                        value.items.push_back (std::move (*item));
                    } while (take (','));

                    return take (']') ? std::optional<SimJson> (std::move (value)) : std::nullopt;
                }

                if (c == '"')
                {
                    auto string = parseString();

                    if (! string.has_value())
                        return std::nullopt;

                    value.type = SimJson::Type::string;
                    value.string = std::move (*string);
                    return value;
                }

                // No blank skip is needed because parseValue has already skipped them. "trueX"
                // reads as true and leaves "X" for document() to reject.
                if (takeWord ("true"))
                {
                    value.type = SimJson::Type::boolean;
                    value.boolean = true;
                    return value;
                }

                if (takeWord ("false"))
                {
                    value.type = SimJson::Type::boolean;
                    return value;
                }

                // null leaves the default-constructed value as it is.
                if (takeWord ("null"))
                    return value;

                const char* start = text.c_str() + position;
                char* end = nullptr;
                // Anything else is whatever strtod can read from here; reading nothing fails the
                // value.
                value.number = std::strtod (start, &end);

                if (end == start)
                    return std::nullopt;

                value.type = SimJson::Type::number;
                position += static_cast<std::size_t> (end - start);
                return value;
            }

            std::optional<std::string> parseString()
            {
                if (position >= text.size() || text[position] != '"')
                    return std::nullopt;

                ++position;
                std::string out;

                while (position < text.size())
                {
                    const char c = text[position++];

                    if (c == '"')
                        return out;

                    if (c != '\\')
                    {
                        out += c;
                        continue;
                    }

                    // A backslash at the very end is an unterminated string.
                    if (position >= text.size())
                        return std::nullopt;

                    const char e = text[position++];

                    switch (e)
                    {
                        case '"':  out += '"'; break;
                        case '\\': out += '\\'; break;
                        case '/':  out += '/'; break;
                        case 'b':  out += '\b'; break;
                        case 'f':  out += '\f'; break;
                        case 'n':  out += '\n'; break;
                        case 'r':  out += '\r'; break;
                        case 't':  out += '\t'; break;
                        case 'u':
                        {
                            if (position + 4 > text.size())
                                return std::nullopt;

                            // The next four characters are read as hexadecimal.
                            const auto code = std::strtoul (text.substr (position, 4).c_str(), nullptr, 16);
                            position += 4;

                            if (code <= 0xFF)
                            {
                                out += static_cast<char> (code);
                            }
                            else if (code < 0x800)
                            {
                                // Two-byte UTF-8: code 0x3A9 becomes 0xCE 0xA9.
                                out += static_cast<char> (0xC0 | (code >> 6));
                                out += static_cast<char> (0x80 | (code & 0x3F));
                            }
                            else
                            {
                                // Three bytes for codes from 0x800 up: 0x20AC becomes 0xE2 0x82
                                // 0xAC.
                                out += static_cast<char> (0xE0 | (code >> 12));
                                out += static_cast<char> (0x80 | ((code >> 6) & 0x3F));
                                out += static_cast<char> (0x80 | (code & 0x3F));
                            }
                            break;
                        }
                        // Any other escape fails the whole string.
                        default:
                            return std::nullopt;
                    }
                }

                // Reached only when the closing quote is missing.
                return std::nullopt;
            }

            const std::string& text;
            std::size_t position = 0;
        };

        std::optional<SimEvent> eventFromLine (const std::string& line)
        {
            // A line that is not a JSON object gives no event, and the caller drops it.
            auto json = SimJson::parse (line);

            if (! json.has_value() || json->type != SimJson::Type::object)
                return std::nullopt;

            SimEvent event;
            event.fields = std::move (*json);
            event.line = line;
            // A missing or non-number field takes number's fallback, and a missing string becomes
            // empty; seq is truncated toward zero.
            event.timeMs = event.number ("t_ms");
            event.seq = static_cast<long long> (event.number ("seq"));
            event.unit = event.text ("unit");
            event.kind = event.text ("event");
            event.peer = event.text ("peer");
            return event;
        }

        // Loops over partial sends; any error other than EINTR gives false.
        bool writeAll (int fd, const std::string& text)
        {
            const char* data = text.data();
            std::size_t left = text.size();

            while (left > 0)
            {
                // The channel is a socket: MSG_NOSIGNAL keeps a dead tool from
                // raising SIGPIPE in the test.
                const ssize_t written = ::send (fd, data, left, MSG_NOSIGNAL);

                if (written < 0)
                {
                    if (errno == EINTR)
                        continue;

                    return false;
                }

                data += written;
                left -= static_cast<std::size_t> (written);
            }

            return true;
        }
    } // namespace

    const SimJson* SimJson::find (const std::string& key) const
    {
        // Linear search; with duplicate keys the first one wins.
        for (const auto& member : members)
            if (member.first == key)
                return &member.second;

        return nullptr;
    }

    std::optional<SimJson> SimJson::parse (const std::string& text)
    {
        return JsonReader (text).document();
    }

    std::string SimEvent::text (const std::string& key) const
    {
        const auto* value = fields.find (key);
        // A key holding another type reads as empty, the same as a missing key.
        return value != nullptr && value->type == SimJson::Type::string ? value->string : std::string();
    }

    double SimEvent::number (const std::string& key, double fallback) const
    {
        const auto* value = fields.find (key);
        return value != nullptr && value->type == SimJson::Type::number ? value->number : fallback;
    }

    bool SimEvent::flag (const std::string& key) const
    {
        const auto* value = fields.find (key);
        // Only a real boolean true counts; the string "true" or the number 1 gives false.
        return value != nullptr && value->type == SimJson::Type::boolean && value->boolean;
    }

    Clock::time_point SimEvent::time() const
    {
        // t_ms is taken as milliseconds since steady_clock's epoch, with fractions kept down to
        // the clock's resolution.
        return Clock::time_point (std::chrono::duration_cast<Clock::duration> (
            std::chrono::duration<double, std::milli> (timeMs)));
    }

    SimulatedUnit::Predicate eventIs (const std::string& kind, const std::string& unit)
    {
        return [kind, unit] (const SimEvent& event)
        {
            // An empty unit matches events of any unit.
            return event.kind == kind && (unit.empty() || event.unit == unit);
        };
    }

    SimulatedUnit::~SimulatedUnit()
    {
        // Stops the program first, so it has finished writing before its log is removed or
        // reported.
        stop (3000);

        if (temporaryLog && ! log.empty())
        {
            // Asks gtest whether the current test has failed so far; in that case the log is kept
            // for examination.
            if (::testing::Test::HasFailure())
                std::fprintf (stderr, "simulated unit log kept: %s\n", log.c_str());
            else
                std::remove (log.c_str());
        }
    }

    std::string SimulatedUnit::executablePath()
    {
        // The environment overrides the built-in path; the bare-name fallback is looked up on PATH
        // by posix_spawnp.
        if (const char* fromEnvironment = std::getenv ("HALVORA_SIMULATED_UNIT"))
            return fromEnvironment;

#ifdef HALVORA_SIMULATED_UNIT_PATH
        return HALVORA_SIMULATED_UNIT_PATH;
#else
        return "simulated_unit";
#endif
    }

    std::string SimulatedUnit::quote (const std::string& bytes)
    {
        std::string out = "\"";

        for (const char c : bytes)
        {
            const auto byte = static_cast<unsigned char> (c);

            // The switch uses c, but the range check uses the unsigned byte, because char may be
            // signed. Text say "hi" followed by a newline becomes "say \"hi\"\n", and byte 0x01
            // becomes \x01.
            switch (c)
            {
                case '"':  out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (byte < 0x20 || byte >= 0x7F)
                    {
                        char escaped[8];
                        std::snprintf (escaped, sizeof (escaped), "\\x%02x", static_cast<unsigned> (byte));
                        out += escaped;
                    }
                    else
                    {
                        out += c;
                    }
            }
        }

        return out + "\"";
    }

    std::string SimulatedUnit::loopbackAddress (int index)
    {
        const auto id = static_cast<unsigned> (::getpid());
        // Each process gets its own 127.x.y network derived from its pid, so parallel tests do not
        // share addresses: pid 70000 with index 3 gives 127.20.112.4. The last octet runs 1..254,
        // so index 254 wraps back to .1.
        return "127." + std::to_string (1 + (id >> 8) % 254) + "." + std::to_string (id & 0xFF) + "."
             + std::to_string (1 + (index % 254));
    }

    int SimulatedUnit::freeUdpPort()
    {
        return reservePort (SOCK_DGRAM);
    }

    bool SimulatedUnit::start (Options options)
    {
        // child is never reset after a successful spawn, so an object that has spawned once cannot
        // start again, even after stop.
        if (child > 0)
        {
            lastError = "already started";
            return false;
        }

        lastError.clear();
        log = options.logPath;
        temporaryLog = log.empty();

        if (temporaryLog)
        {
            const char* folder = std::getenv ("TMPDIR");
            std::string pattern = std::string (folder != nullptr ? folder : "/tmp") + "/simulated_unit_XXXXXX.jsonl";
            // mkstemps keeps the six-character ".jsonl" suffix and replaces the XXXXXX before it.
            // The file is created empty and closed, so the program can open it by name.
            const int fd = ::mkstemps (pattern.data(), 6);

            if (fd < 0)
            {
                lastError = "cannot create a temporary log: " + std::string (std::strerror (errno));
                return false;
            }

            ::close (fd);
            log = pattern;
        }

        // Argument order: the launch prefix (such as ip netns exec <name>), the program, --log,
        // --max-lifetime, one --unit per unit, then the extra arguments.
        std::vector<std::string> arguments = options.launchPrefix;
        arguments.push_back (executablePath());
        arguments.insert (arguments.end(), { "--log", log, "--max-lifetime",
                                             std::to_string (options.maximumLifetimeSeconds) });

        for (const auto& unit : options.units)
        {
            std::string unitOptions = "ip=" + unit.address + ",http=" + std::to_string (unit.httpPort)
                             + ",port=" + std::to_string (unit.streamPort);

            if (! unit.serial.empty())
                unitOptions += ",serial=" + unit.serial;

            if (! unit.extra.empty())
                unitOptions += "," + unit.extra;

            arguments.push_back ("--unit");
            arguments.push_back (unitOptions);
        }

        arguments.insert (arguments.end(), options.extraArguments.begin(), options.extraArguments.end());

        int inputPair[2] = { -1, -1 };
        int outputPipe[2] = { -1, -1 };

        // Input is a socket pair rather than a pipe, so writeAll can send with MSG_NOSIGNAL. Both
        // channels are close-on-exec, so the child keeps only the dup2 copies. Standard error is
        // inherited, so the program's messages appear on the test's stderr.
        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) != 0
            || ::pipe2 (outputPipe, O_CLOEXEC) != 0)
        {
            lastError = "cannot create the command channel: " + std::string (std::strerror (errno));

            // Closes whichever descriptors were created before the failure.
            for (const int fd : { inputPair[0], inputPair[1], outputPipe[0], outputPipe[1] })
                if (fd >= 0)
                    ::close (fd);

            return false;
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, inputPair[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2 (&actions, outputPipe[1], STDOUT_FILENO);

        std::vector<char*> argv;

        for (auto& argument : arguments)
            argv.push_back (argument.data());

        argv.push_back (nullptr);

        // posix_spawnp searches PATH when the program name has no slash.
        const int spawned = ::posix_spawnp (&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        ::close (inputPair[1]);
        ::close (outputPipe[1]);
        // The child's ends are closed just above, so end of file on output means the program has
        // exited or closed its standard output.
        input = inputPair[0];
        output = outputPipe[0];

        if (spawned != 0)
        {
            // Reset so that the object counts as not started for stop, running and sendSignal.
            child = -1;
            lastError = "cannot start " + arguments.front() + ": " + std::strerror (spawned);
            return false;
        }

        exitCode.reset();
        // The first output line must start with "ready". Any other line, or none within
        // readyTimeoutMs, counts as a failed start, and the program is stopped.
        const auto ready = readLine (options.readyTimeoutMs);

        if (! ready.has_value() || ready->rfind ("ready", 0) != 0)
        {
            lastError = "the simulated unit did not report ready (got \"" + ready.value_or ("nothing")
                      + "\"); see its message on stderr";
            stop (1000);
            return false;
        }

        return true;
    }

    std::optional<std::string> SimulatedUnit::readLine (int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (true)
        {
            // Lines already buffered are handed out before any read, even after the deadline.
            const auto newline = pendingOutput.find ('\n');

            if (newline != std::string::npos)
            {
                auto line = pendingOutput.substr (0, newline);
                pendingOutput.erase (0, newline + 1);
                return line;
            }

            if (output < 0)
                return std::nullopt;

            pollfd entry { output, POLLIN, 0 };
            // One deadline covers every poll within this call.
            const int ready = ::poll (&entry, 1, millisecondsLeft (deadline));

            if (ready < 0 && errno == EINTR)
                continue;

            if (ready <= 0)
                return std::nullopt;

            char buffer[4096];
            const ssize_t received = ::read (output, buffer, sizeof (buffer));

            // On end of file or a read error, output is closed and the loop goes round once more
            // to hand out any complete buffered line; a trailing partial line is never returned.
            if (received <= 0)
            {
                ::close (output);
                output = -1;
                continue;
            }

            pendingOutput.append (buffer, static_cast<std::size_t> (received));
        }
    }

    SimulatedUnit::Reply SimulatedUnit::command (const std::string& line, int timeoutMs)
    {
        // One command line out, one reply line back; a reply that does not come within timeoutMs
        // fails the command.
        if (input < 0 || ! writeAll (input, line + "\n"))
            return { false, "the command channel is closed" };

        const auto reply = readLine (timeoutMs);

        if (! reply.has_value())
            return { false, "no reply to \"" + line + "\"" };

        // "ok 42" gives {true, "42"} and a bare "ok" gives {true, ""}. Any other reply longer than
        // four characters loses its first four; a shorter one is returned whole.
        if (reply->rfind ("ok", 0) == 0)
            return { true, reply->size() > 3 ? reply->substr (3) : std::string() };

        return { false, reply->size() > 4 ? reply->substr (4) : *reply };
    }

    void SimulatedUnit::readNewLogLines()
    {
        if (log.empty())
            return;

        // Reopened on each call and read with pread from logOffset, so each byte written since the
        // last call is read once.
        const int fd = ::open (log.c_str(), O_RDONLY | O_CLOEXEC);

        if (fd < 0)
            return;

        char buffer[65536];

        while (true)
        {
            // Reads in pieces of up to 64 KiB until end of file.
            const ssize_t received = ::pread (fd, buffer, sizeof (buffer), static_cast<off_t> (logOffset));

            if (received <= 0)
                break;

            logOffset += received;
            pendingLog.append (buffer, static_cast<std::size_t> (received));
        }

        ::close (fd);

        std::size_t start = 0;

        // Only complete lines are parsed; a line the program is still writing stays in pendingLog
        // for the next call.
        for (auto newline = pendingLog.find ('\n'); newline != std::string::npos;
             newline = pendingLog.find ('\n', start))
        {
            if (auto event = eventFromLine (pendingLog.substr (start, newline - start)))
                parsedEvents.push_back (std::move (*event));

            start = newline + 1;
        }

        pendingLog.erase (0, start);
    }

    std::vector<SimEvent> SimulatedUnit::events()
    {
        readNewLogLines();
        // Returns a copy of every event parsed so far.
        return parsedEvents;
    }

    std::vector<SimEvent> SimulatedUnit::events (const Predicate& match)
    {
        readNewLogLines();
        std::vector<SimEvent> matching;

        for (const auto& event : parsedEvents)
            if (match (event))
                matching.push_back (event);

        return matching;
    }

    std::size_t SimulatedUnit::eventCount()
    {
        readNewLogLines();
        return parsedEvents.size();
    }

    std::optional<SimEvent> SimulatedUnit::waitForEvent (const Predicate& match, int timeoutMs, std::size_t fromIndex)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
        // fromIndex lets a caller skip events from before an action, for example by passing
        // eventCount() taken just before it. Each event is tested once, since next carries over
        // across rounds.
        std::size_t next = fromIndex;

        while (true)
        {
            readNewLogLines();

            for (; next < parsedEvents.size(); ++next)
                if (match (parsedEvents[next]))
                    return parsedEvents[next];

            // The log is scanned at least once before the deadline is checked, so a zero timeout
            // still finds events already written.
            if (Clock::now() >= deadline)
                return std::nullopt;

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }

    bool SimulatedUnit::waitForCount (const Predicate& match, std::size_t count, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (true)
        {
            // Counts matching events from the start of the log, not only those since the call.
            if (events (match).size() >= count)
                return true;

            if (Clock::now() >= deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }

    bool SimulatedUnit::running()
    {
        // waitForExit(0) also reaps the child if it has ended, recording its exit code.
        return child > 0 && ! waitForExit (0).has_value();
    }

    std::optional<int> SimulatedUnit::waitForExit (int timeoutMs)
    {
        // The code is cached, because a reaped child cannot be waited for again.
        if (exitCode.has_value())
            return exitCode;

        if (child <= 0)
            return std::nullopt;

        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (true)
        {
            int status = 0;
            const pid_t done = ::waitpid (child, &status, WNOHANG);

            if (done == child)
            {
                // Death by a signal is reported as 128 plus the signal's number, so SIGKILL gives
                // 137.
                exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
                return exitCode;
            }

            // Any error other than EINTR, such as no such child, gives no code.
            if (done < 0 && errno != EINTR)
                return std::nullopt;

            if (Clock::now() >= deadline)
                return std::nullopt;

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }

    void SimulatedUnit::closeInput()
    {
        // Closing it lets the program see end of file on its standard input.
        if (input >= 0)
            ::close (input);

        input = -1;
    }

    bool SimulatedUnit::sendSignal (int signalNumber)
    {
        // No signal is sent once the exit is recorded, because the reaped pid may then belong to
        // another process.
        return child > 0 && ! exitCode.has_value() && ::kill (child, signalNumber) == 0;
    }

    int SimulatedUnit::stop (int timeoutMs)
    {
        if (child <= 0)
            return -1;

        // Asks with "quit" first, then SIGTERM with 2 s to end, then SIGKILL with 5 s, so stop
        // takes at most about timeoutMs plus 7 seconds.
        if (! exitCode.has_value() && input >= 0)
            writeAll (input, "quit\n");

        auto code = waitForExit (timeoutMs);

        if (! code.has_value())
        {
            sendSignal (SIGTERM);
            code = waitForExit (2000);
        }

        if (! code.has_value())
        {
            sendSignal (SIGKILL);
            code = waitForExit (5000);
        }

        closeInput();

        if (output >= 0)
            ::close (output);

        output = -1;
        // Read after the program is gone, so events it wrote just before exiting still show in
        // events().
        readNewLogLines();
        // -1 when the program was never started or could not be reaped.
        return code.value_or (-1);
    }
} // namespace TestSupport
