/*
 * Runs the simulator. start opens the event log, installs signal handlers, builds and syncs each
 * configured unit, optionally opens the shared broadcast listener, and then prints a ready line on
 * stdout. Each pass of loop rebuilds a PollSet from the units, the broadcast listener, the signal
 * pipe and stdin. It waits in ppoll until a descriptor is ready or the earliest timer is due,
 * dispatches the handlers, and then gives every unit its timer pass. Commands arrive as lines on
 * stdin, and each gets one ok or err line back. stop only sets a flag, which the loop checks
 * before its next pass.
 */
#include "Simulator.h"

#include "Clock.h"
#include "PollSet.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace simunit
{
    namespace
    {
        constexpr std::size_t maximumCommandBytes = 1 << 20;
        constexpr Micros longestSleep = seconds (1);

        // This is a self-pipe: the signal handler writes the signal number into [1] and the loop
        // polls [0], so signals are acted on inside the loop and not in handler context.
        int signalPipe[2] = { -1, -1 };

        extern "C" void onSignal (int number)
        {
            // write may change errno, and the interrupted code may still depend on its value.
            const int saved = errno;
            const auto byte = static_cast<unsigned char> (number);
            // The pipe is non-blocking, so if it is full the byte is dropped instead of the
            // handler blocking.
            [[maybe_unused]] const auto written = ::write (signalPipe[1], &byte, 1);
            errno = saved;
        }

        bool installSignalHandlers()
        {
            if (::pipe2 (signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
                return false;

            struct sigaction action {};
            action.sa_handler = onSignal;
            sigemptyset (&action.sa_mask);

            for (const int number : { SIGTERM, SIGINT, SIGHUP })
                if (::sigaction (number, &action, nullptr) != 0)
                    return false;

            // A client that resets a connection must not kill the unit.
            std::signal (SIGPIPE, SIG_IGN);
            return true;
        }

        const char* signalName (int number)
        {
            switch (number)
            {
                case SIGTERM: return "SIGTERM";
                case SIGINT:  return "SIGINT";
                case SIGHUP:  return "SIGHUP";
                default:      return "signal";
            }
        }
    } // namespace

    Simulator::Simulator (Options initialOptions)
        : options (std::move (initialOptions)),
          broadcast (log, [this] (const std::string& payload, const sockaddr_in& from, in_addr destination, int index)
                     { deliverBroadcast (payload, from, destination, index); }),
          commands (units, log)
    {
    }

    Simulator::~Simulator()
    {
        // The pipe lives in file-scope state, so its ends are closed here and reset to -1.
        for (int& fd : signalPipe)
        {
            if (fd >= 0)
                ::close (fd);

            fd = -1;
        }
    }

    int Simulator::run()
    {
        std::string error;

        if (! start (error))
        {
            std::fprintf (stderr, "simulated_unit: %s\n", error.c_str());
            log.emit ("", "error", "", JsonObject().add ("what", "start").add ("reason", error));
            return 2;
        }

        loop();

        for (auto& unit : units)
            unit->http.closeConnections ("exit");

        log.emit ("", "exit", "", JsonObject().add ("reason", stopReason));
        return 0;
    }

    bool Simulator::start (std::string& error)
    {
        if (! log.open (options.logPath, error))
            return false;

        if (! installSignalHandlers())
        {
            error = "cannot install signal handlers: " + errnoText (errno);
            return false;
        }

        log.setLogsStreamDatagrams (options.logStreamDatagrams);
        log.emit ("", "start", "", JsonObject().add ("pid", static_cast<std::int64_t> (::getpid()))
                                               .add ("units", options.units.size())
                                               .add ("max_lifetime_s", options.maximumLifetimeSeconds));

        for (const auto& settings : options.units)
        {
            const auto address = parseIPv4 (settings.address);
            units.push_back (std::make_unique<Unit> (settings, *address, log));

            // The first unit that cannot open its sockets aborts the start, and error is prefixed
            // with that unit's name.
            if (! units.back()->sync (error))
            {
                error = "unit " + settings.name + ": " + error;
                return false;
            }

            log.emit (settings.name, "unit", "", JsonObject().addRaw ("state", units.back()->model.describe()));
        }

        if (options.broadcastDiscovery)
            broadcast.open();

        log.emit ("", "ready", "", JsonObject().add ("units", units.size()));
        // Tells the controlling process on stdout that every unit is up and commands can be sent.
        reply ("ready " + std::to_string (units.size()));
        return true;
    }

    void Simulator::loop()
    {
        // The lifetime deadline is fixed once, and a pass that starts at or after it stops with
        // reason lifetime.
        const Micros endOfLife = nowMicros() + seconds (options.maximumLifetimeSeconds);
        PollSet set;

        while (! stopping)
        {
            Micros now = nowMicros();

            if (now >= endOfLife)
            {
                stop ("lifetime");
                break;
            }

            set.clear();

            for (auto& unit : units)
                unit->prepare (set, now);

            broadcast.prepare (set);

            // Commands run last in a pass: they may close sockets whose
            // handlers would otherwise still be due in the same pass.
            set.add (signalPipe[0], POLLIN, [this] (short) { readSignal(); });

            if (options.readStdin)
                set.add (STDIN_FILENO, POLLIN, [this] (short) { readCommands(); });

            set.wakeAt (endOfLife);
            // Sleeps until the earliest deadline, but never longer than one second and never
            // negative. Example: a timer due in 250 ms gives wait 250000 microseconds, which
            // becomes timespec {0, 250000000}. An overdue timer gives 0, so ppoll returns at once.
            const Micros wait = std::max<Micros> (0, std::min (set.earliestDeadline() - now, longestSleep));
            const timespec timeout { static_cast<time_t> (wait / 1000000), static_cast<long> ((wait % 1000000) * 1000) };

            auto& fds = set.descriptors();
            const int ready = ::ppoll (fds.data(), fds.size(), &timeout, nullptr);

            // EINTR is expected when a signal lands during ppoll; the byte the signal wrote to the
            // pipe is seen on the next pass.
            if (ready < 0 && errno != EINTR)
            {
                stop ("poll failed: " + errnoText (errno));
                break;
            }

            if (ready > 0)
                set.dispatch();

            // The clock is read again because the wait and the handlers took time. Unit timers run
            // every pass, whether or not a descriptor was ready.
            now = nowMicros();

            for (auto& unit : units)
                unit->onTime (now);
        }
    }

    void Simulator::readSignal()
    {
        unsigned char number = 0;

        if (::read (signalPipe[0], &number, 1) == 1)
            stop (signalName (number));
    }

    void Simulator::readCommands()
    {
        char buffer[4096];
        const ssize_t received = ::read (STDIN_FILENO, buffer, sizeof (buffer));

        if (received < 0)
        {
            if (errno != EINTR && errno != EAGAIN)
                stop ("stdin failed: " + errnoText (errno));

            return;
        }

        if (received == 0)
        {
            stop ("stdin closed");
            return;
        }

        // Bytes after the last newline stay buffered until the rest of their line arrives.
        pendingInput.append (buffer, static_cast<std::size_t> (received));

        // Once stop has been called, the lines still in the buffer are not run.
        for (auto newline = pendingInput.find ('\n'); newline != std::string::npos && ! stopping;
             newline = pendingInput.find ('\n'))
        {
            std::string line = pendingInput.substr (0, newline);
            pendingInput.erase (0, newline + 1);

            if (! line.empty() && line.back() == '\r')
                line.pop_back();

            const auto result = commands.execute (line);
            reply (std::string (result.ok ? "ok" : "err") + (result.text.empty() ? "" : " " + result.text));

            if (result.quit)
                stop ("quit");
        }

        // A partial line over 1 MiB with no newline is dropped whole and answered with a single
        // err line.
        if (pendingInput.size() > maximumCommandBytes)
        {
            pendingInput.clear();
            reply ("err command too long");
        }
    }

    void Simulator::deliverBroadcast (const std::string& payload, const sockaddr_in& from, in_addr destination,
                                      int interfaceIndex)
    {
        // A datagram sent to a local unicast address is ignored here; only limited or directed
        // broadcasts go further.
        if (! isBroadcastDestination (destination))
            return; // sent to a local address no unit owns

        bool reached = false;

        for (auto& unit : units)
        {
            // Down units never answer, and every unit that is reached handles the same request.
            if (unit->model.up() && broadcastReachesUnit (destination, interfaceIndex, unit->model.address()))
            {
                unit->discovery.handleRequest (payload, from, true, destination);
                reached = true;
            }
        }

        // One log line is written when no unit was reached, carrying the payload and the
        // destination.
        if (! reached)
            log.emit ("", "discovery_ignored", endpointText (from),
                      JsonObject().add ("data", payload).add ("to", ipText (destination)));
    }

    void Simulator::reply (const std::string& line)
    {
        const std::string text = line + "\n";
        const char* data = text.data();
        std::size_t left = text.size();

        // write may send only part of the text, so the loop continues from where it stopped.
        while (left > 0)
        {
            const ssize_t written = ::write (STDOUT_FILENO, data, left);

            if (written < 0)
            {
                if (errno == EINTR)
                    continue;

                return; // nobody reads our answers any more
            }

            data += written;
            left -= static_cast<std::size_t> (written);
        }
    }

    void Simulator::stop (const std::string& reason)
    {
        // Only the first reason is kept; later calls change nothing.
        if (stopping)
            return;

        stopping = true;
        stopReason = reason;
    }
} // namespace simunit
