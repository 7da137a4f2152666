// Figures of the control path, each printed beside its bound:
//   - latency from a parameter change to the request received by a
//     simulated unit, p50 and p99 over 1,000 changes (bound: one tick + 1 ms);
//   - an automation storm of 100,000 changes per second for 2 s: requests
//     per second (bound: one per tick), the unit's final values, reordering
//     at the unit (bound: none) and the CPU used by the sender;
//   - the cost of queuing a change, and the longest message-thread dispatch,
//     while the unit is dead, never accepts or never answers (bounds: under
//     1 ms; a tick never waits for the network).
//
// Parameter changes come from a thread of their own, as a host's automation
// does, while the main thread runs the message loop.
//
// Opens sockets: run it inside a private network namespace,
//   unshare -n bash -c 'ip link set lo up; build/benchmarks/control_path_benchmark'

#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/KnobBatchProcessor.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/support/SimulatedUnit.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace juce
{
    // Declared here so the loop below can dispatch a single message and time it; with true it
    // returns false when nothing is pending rather than blocking.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
    using Clock = std::chrono::steady_clock;
    using TestSupport::SimEvent;
    using TestSupport::SimulatedUnit;
    namespace ids = StateIdentifiers;

    // The simulated unit serves on this port, and main exports it in KSW_DEVICE_HTTP_PORT before
    // any processor exists; the "never accepts" and "silent" cases also aim here.
    constexpr int unitHttpPort = 8080;
    // Used only in the printed bounds: the latency bound is tickMs + 1 and the request-rate bound
    // is 1000 / tickMs.
    constexpr double tickMs = KnobBatchProcessor::tickIntervalMs;

    double msBetween (Clock::time_point from, Clock::time_point to)
    {
        // Fractional milliseconds keep sub-millisecond queue times, which the queuing report
        // prints to four decimals.
        return std::chrono::duration<double, std::milli> (to - from).count();
    }

    // Takes the vector by copy, so sorting leaves the caller's data untouched; returns 0 for an
    // empty set.
    double percentile (std::vector<double> values, double fraction)
    {
        if (values.empty())
            return 0.0;

        std::sort (values.begin(), values.end());
        // Nearest rank with rounding. For 1000 values, 0.99 gives 989.01 + 0.5, so index 989, and
        // 0.5 gives index 500. A fraction of 1.0 gives index 999, the maximum; the min clamps
        // anything larger.
        const auto index = std::min (values.size() - 1, (std::size_t) (fraction * (double) (values.size() - 1) + 0.5));
        return values[index];
    }

    // Runs the message loop on this (the message) thread until `done`,
    // waking for every message as a host's loop does; returns the longest
    // single dispatch.
    double runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
        double longestMs = 0.0;

        // done is checked before every dispatch; the deadline ends the loop if done never turns
        // true.
        while (! done() && Clock::now() < deadline)
        {
            const auto before = Clock::now();

            // Only dispatches that ran a message are timed. The 200 µs idle sleep keeps an empty
            // queue from spinning a core and is never counted as a dispatch.
            if (juce::dispatchNextMessageOnSystemQueue (true))
                longestMs = std::max (longestMs, msBetween (before, Clock::now()));
            else
                std::this_thread::sleep_for (std::chrono::microseconds (200));
        }

        return longestMs;
    }

    void runMessageLoopFor (int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds (ms);
        // The time-out is a second longer than the wanted span, so the predicate, not the
        // deadline, ends the loop.
        runMessageLoopUntil ([end] { return Clock::now() >= end; }, ms + 1000);
    }

    // CPU time (ms) used so far by this process's threads, by thread name.
    std::map<std::string, double> cpuMsByThreadName()
    {
        std::map<std::string, double> cpu;
        // utime and stime in /proc are counted in clock ticks, and this divisor turns them into
        // seconds.
        const auto ticksPerSecond = (double) ::sysconf (_SC_CLK_TCK);

        // Each directory under /proc/self/task is one thread of this process, named by its thread
        // id.
        for (const auto& task : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
        {
            std::ifstream statFile (task.getFile().getChildFile ("stat").getFullPathName().toStdString());
            std::string stat;
            std::getline (statFile, stat);

            // The thread name may contain spaces or parentheses, so the last ')' found by rfind
            // marks its end.
            const auto open = stat.find ('(');
            const auto close = stat.rfind (')');

            if (open == std::string::npos || close == std::string::npos)
                continue;

            auto name = stat.substr (open + 1, close - open - 1);

            // The thread whose id equals the process id is main, which runs the message loop here;
            // the storm report looks it up by this name.
            if (task.getFile().getFileName() == juce::String (::getpid()))
                name = "message thread";

            // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
            std::istringstream rest (stat.substr (close + 2));
            std::string field;
            double utime = 0, stime = 0;

            // Counting starts at 3 because the substring begins with the state field; the loop
            // stops once stime is read.
            for (int index = 3; index <= 15 && rest >> field; ++index)
            {
                if (index == 14) utime = std::atof (field.c_str());
                if (index == 15) stime = std::atof (field.c_str());
            }

            // Threads sharing a name, such as several pool threads, are summed into one entry.
            cpu[name] += (utime + stime) * 1000.0 / ticksPerSecond;
        }

        return cpu;
    }

    // The value is given in the parameter's own range and normalised before setValueNotifyingHost,
    // as a host's automation would send it; callers invoke this from the host thread.
    void setParameter (KSW::PluginProcessor& instance, const juce::String& id, float value)
    {
        auto* parameter = instance.valueTreeState.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    // Sets the state's device address to the unit and PLUGIN_INIT to false, so the knob requests
    // this processor sends reach the simulated unit.
    std::unique_ptr<KSW::PluginProcessor> instanceBoundTo (const std::string& unit)
    {
        auto instance = std::make_unique<KSW::PluginProcessor>();
        auto& root = instance->valueTreeState.state;
        root.setProperty (ids::DEVICE_IP, juce::String (unit), nullptr);
        root.setProperty (ids::PLUGIN_INIT, false, nullptr);
        return instance;
    }

    // Every knob request the simulator recorded for this address, in recorded order; callers note
    // the count before a run and skip that many events afterwards.
    std::vector<SimEvent> knobsAt (SimulatedUnit& sim, const std::string& unit)
    {
        return sim.events (TestSupport::eventIs ("knob", unit));
    }

    //==========================================================================
    void measureLatency (SimulatedUnit& sim, const std::string& unit)
    {
        // 1000 changes spaced 6 to 12 ms apart take about 9 s, well inside the 60 s time-out
        // below.
        constexpr int numChanges = 1000;
        auto instance = instanceBoundTo (unit);
        const auto firstEvent = knobsAt (sim, unit).size();

        std::vector<Clock::time_point> changedAt (numChanges);
        std::atomic<bool> done { false };

        // One change every 6 to 12 ms, so that each falls into a tick of its
        // own at a random point of the tick.
        std::thread host ([&]
        {
            // The fixed seed makes the spacings the same on every run.
            juce::Random random (1);

            for (int i = 0; i < numChanges; ++i)
            {
                changedAt[(std::size_t) i] = Clock::now();
                // The values 0.25, 0.5, 0.75 and so on are all distinct, so a value arriving at
                // the unit identifies its change: i = 3 sends 1.0.
                setParameter (*instance, "1", (float) (i + 1) * 0.25f);
                std::this_thread::sleep_for (std::chrono::microseconds (6000 + random.nextInt (6000)));
            }

            done = true;
        });

        // The main thread keeps dispatching messages while the host thread changes the parameter,
        // because the ticks run on the message loop.
        runMessageLoopUntil ([&] { return done.load(); }, 60000);
        host.join();
        // The extra half second lets the last change's tick and request reach the unit.
        runMessageLoopFor (500);

        // Keyed by value text; emplace keeps the first arrival if the same value came twice.
        std::map<std::string, Clock::time_point> arrivals;
        const auto events = knobsAt (sim, unit);

        // The min keeps the start inside the vector if fewer events exist than were counted
        // before.
        for (auto e = events.begin() + (long) std::min (firstEvent, events.size()); e != events.end(); ++e)
            for (const auto& pair : e->fields.find ("pairs")->items)
                if (pair.items[0].string == "1")
                    arrivals.emplace (pair.items[1].string, e->time());

        std::vector<double> latencies;

        for (int i = 0; i < numChanges; ++i)
        {
            // The text is built with the sender's own formatter so the lookup matches. A change
            // with no arrival is left out instead of being counted as unbounded latency.
            const auto text = KnobRequest::valueText ((float) (i + 1) * 0.25f).toStdString();

            if (const auto arrival = arrivals.find (text); arrival != arrivals.end())
                latencies.push_back (msBetween (changedAt[(std::size_t) i], arrival->second));
        }

        std::printf ("latency, change to request at the unit, over the %zu of %d changes that were not replaced by the next within their tick:\n",
                     latencies.size(), numChanges);
        std::printf ("  p50 %.2f ms, p99 %.2f ms, max %.2f ms (bound: p50 and p99 at most %.0f ms, one tick + 1 ms)\n",
                     percentile (latencies, 0.5), percentile (latencies, 0.99), percentile (latencies, 1.0), tickMs + 1.0);
    }

    //==========================================================================
    void measureStorm (SimulatedUnit& sim, const std::string& unit)
    {
        constexpr int changesPerSecond = 100000;
        constexpr int seconds = 2;
        // 200,000 changes spread round-robin over the seven controls.
        constexpr int numChanges = changesPerSecond * seconds;
        constexpr int numControls = 7;   // the levels "1" to "7"

        auto instance = instanceBoundTo (unit);
        const auto firstEvent = knobsAt (sim, unit).size();
        std::atomic<bool> done { false };
        // Written by the host thread before done is set and read only after join.
        double hostMs = 0.0;

        // CPU is compared between snapshots by thread name, so only the storm's work is charged.
        const auto cpuBefore = cpuMsByThreadName();
        const auto started = Clock::now();

        std::thread host ([&]
        {
            // Each control only ever rises, so a request overtaken by an
            // older one shows as a value going down at the unit.
            for (int i = 0; i < numChanges; ++i)
            {
                // Changes are due 10 µs apart, e.g. i = 150000 is due at 1.5 s. Yielding in a loop
                // instead of sleeping holds that spacing more closely.
                const auto due = started + std::chrono::microseconds ((long long) i * 1000000 / changesPerSecond);

                while (Clock::now() < due)
                    std::this_thread::yield();

                const auto control = 1 + i % numControls;
                const auto step = i / numControls;
                // i = 13 sets control 7 to 0.008. The last change, i = 199999, gives step 28571
                // and value 228.568, which stays under the 255 cap, so every control keeps rising.
                setParameter (*instance, juce::String (control), std::min (255.0f, (float) step * 0.008f));
            }

            hostMs = msBetween (started, Clock::now());
            done = true;
        });

        runMessageLoopUntil ([&] { return done.load(); }, 60000);
        host.join();
        // Wall time from start to join, used as the denominator for request rate and CPU share.
        const auto stormMs = msBetween (started, Clock::now());
        // Taken before the settling second, so idle dispatching afterwards is not charged to the
        // storm.
        const auto cpuAfter = cpuMsByThreadName();
        runMessageLoopFor (1000);

        const auto events = knobsAt (sim, unit);
        std::map<std::string, double> lastAtUnit;
        int reordered = 0, requests = 0, pairs = 0;

        for (auto e = events.begin() + (long) std::min (firstEvent, events.size()); e != events.end(); ++e)
        {
            ++requests;

            for (const auto& pair : e->fields.find ("pairs")->items)
            {
                ++pairs;
                const auto value = std::atof (pair.items[1].string.c_str());
                // The first value for a control is simply stored. A later value below the stored
                // one means an older request arrived after a newer one.
                auto [last, fresh] = lastAtUnit.emplace (pair.items[0].string, value);

                if (! fresh)
                {
                    if (value < last->second)
                        ++reordered;

                    last->second = value;
                }
            }
        }

        int matching = 0;
        // Reads the unit's current state; its "values" array is indexed directly by control
        // numbers 1 to 7.
        const auto reply = sim.command ("get " + unit);
        const auto state = TestSupport::SimJson::parse (reply.text);
        const auto* values = state.has_value() ? state->find ("values") : nullptr;

        for (int control = 1; control <= numControls && values != nullptr; ++control)
        {
            // The final raw value the processor holds for this control.
            const auto expected = instance->valueTreeState.getRawParameterValue (juce::String (control))->load();

            // The unit holds what it read: the float's six-digit text.
            if (std::abs (values->items[(std::size_t) control].number - (double) expected) < 1e-3)
                ++matching;
            else
                std::printf ("  control %d: the unit holds %g, the parameter %g\n", control, values->items[(std::size_t) control].number, (double) expected);
        }

        // A thread missing from either snapshot counts as 0 ms there.
        const auto cpuOf = [&] (const std::string& name)
        {
            const auto before = cpuBefore.count (name) != 0 ? cpuBefore.at (name) : 0.0;
            const auto after = cpuAfter.count (name) != 0 ? cpuAfter.at (name) : 0.0;
            return after - before;
        };

        std::printf ("automation storm, %d changes in %.0f ms (%.0f changes per second asked, %.0f made):\n",
                     numChanges, hostMs, (double) changesPerSecond, numChanges * 1000.0 / hostMs);
        std::printf ("  requests per second %.1f (bound: at most %.0f, one per tick), pairs per request %.1f\n",
                     requests * 1000.0 / stormMs, 1000.0 / tickMs, requests > 0 ? (double) pairs / requests : 0.0);
        std::printf ("  the unit ends with the last value of %d of %d controls (bound: all)\n", matching, numControls);
        std::printf ("  values overtaken by older ones at the unit: %d (bound: 0)\n", reordered);
        // Share of one core is CPU ms over wall ms; 100 ms of CPU over 2000 ms prints 5.0%.
        std::printf ("  sender CPU: pool threads %.1f%% of one core, message thread %.1f%% (ticks and the parameter state's own updates)\n",
                     100.0 * cpuOf (KnobBatchProcessor::senderThreadName) / stormMs, 100.0 * cpuOf ("message thread") / stormMs);
    }

    //==========================================================================
    // A TCP port held bound without listening: connections are refused.
    int closedPort (int& socketToKeep)
    {
        // Binding to port 0, left at zero by the value initialisation, lets the kernel choose a
        // free port, and getsockname reads it back. With no listen, connections to it are refused.
        // Returns 0 if binding or the lookup fails.
        socketToKeep = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (local);

        if (::bind (socketToKeep, reinterpret_cast<sockaddr*> (&local), sizeof (local)) != 0
            || ::getsockname (socketToKeep, reinterpret_cast<sockaddr*> (&local), &length) != 0)
            return 0;

        return ntohs (local.sin_port);
    }

    void measureQueueingToADeadUnit (SimulatedUnit& sim, const std::string& unit)
    {
        // Held open until the end of the function so the port stays bound and refusing throughout
        // the dead-port case.
        int heldSocket = -1;
        const auto deadPort = closedPort (heldSocket);

        struct Case
        {
            const char* name;
            std::string address;
            int port;
            const char* fault;
        };

        // A refused connection, a unit that never accepts, and a unit that accepts but never
        // replies; the last two are set as faults through simulator commands.
        const Case cases[] = {
            { "dead port", "127.0.0.1", deadPort, nullptr },
            { "never accepts", unit, unitHttpPort, "no-accept" },
            { "accepts, never answers", unit, unitHttpPort, "silent" },
        };

        for (const auto& c : cases)
        {
            if (c.fault != nullptr)
                sim.run ("fault " + unit + " " + c.fault);

            // Each case gets its own sender, constructed and destroyed inside the iteration.
            KnobBatchProcessor sender;
            std::vector<double> queueMs;
            std::atomic<bool> done { false };

            std::thread host ([&]
            {
                // 20,000 queue calls, pausing 1 ms after every 20th, so each case lasts at least a
                // second.
                for (int i = 0; i < 20000; ++i)
                {
                    const auto before = Clock::now();
                    sender.queue (juce::String (1 + i % 7), (float) (i % 256), juce::String (c.address), c.port);
                    // queueMs is touched only by the host thread until join, then read here.
                    queueMs.push_back (msBetween (before, Clock::now()));

                    if (i % 20 == 0)
                        std::this_thread::sleep_for (std::chrono::microseconds (1000));
                }

                done = true;
            });

            // The longest dispatch shows whether a tick on the message thread ever waited on a
            // connect.
            const auto longestDispatch = runMessageLoopUntil ([&] { return done.load(); }, 60000);
            host.join();

            std::printf ("queuing while the unit is unreachable (%s): p50 %.4f ms, p99 %.4f ms, max %.3f ms (bound: under 1 ms); "
                         "longest message-thread dispatch %.3f ms (bound: far below the %d ms connect time-out, a tick never waits for the network)\n",
                         c.name, percentile (queueMs, 0.5), percentile (queueMs, 0.99), percentile (queueMs, 1.0), longestDispatch,
                         KnobBatchProcessor::connectTimeoutMs);

            // The fault is cleared so the next case starts from an answering unit.
            if (c.fault != nullptr)
                sim.run ("fault " + unit + " clear");
        }

        ::close (heldSocket);
    }
} // namespace

int main()
{
    // JUCE stays initialised for the whole run, since the message loop and the processors depend
    // on it.
    const juce::ScopedJuceInitialiser_GUI juce;
    ::setenv ("KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort).c_str(), 1);

    // One unit on the first loopback address, with streaming, announcements and discovery off; the
    // simulator is capped at 600 s.
    SimulatedUnit sim;
    SimulatedUnit::Options options;
    const auto unit = SimulatedUnit::loopbackAddress (0);
    options.units.push_back ({ unit, "", unitHttpPort, 50001, "stream=off,announce=off,discovery=off" });
    options.extraArguments = { "--no-broadcast", "--quiet-stream" };
    options.maximumLifetimeSeconds = 600;

    // If the simulator fails to start, its error is printed and the benchmark exits with 1.
    if (! sim.start (options))
    {
        std::fprintf (stderr, "the simulated unit did not start: %s\n", sim.error().c_str());
        return 1;
    }

    // All three measurements share the one unit, and each skips the events recorded before it
    // began.
    measureLatency (sim, unit);
    measureStorm (sim, unit);
    measureQueueingToADeadUnit (sim, unit);
    return 0;
}
