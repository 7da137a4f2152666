// Wall time of one discovery sweep with 1, 8 and 32 simulated units on a
// network of their own, printed beside the exchange's timing rules: the
// first reply within 1 s of the request, the exchange ending 0.5 s after
// the last reply, and never later than its collection cap.
//
// The units live in a network namespace joined to this process's own
// private namespace by a veth pair, so it needs root. It enters a private
// network namespace itself and refuses to run when it can see a real
// network; run it like the tests:
//     unshare -n bash -c 'ip link set lo up; ./benchmarks/discovery_sweep_benchmark'

#include "benchmarks/BenchmarkSupport.h"
#include "modules/ksw_broadcast/Broadcast.h"
#include "tests/support/MessagePump.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/SimulatedUnit.h"
#include "tests/support/TemporaryUserFolders.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;
    using KSW::Broadcast;

    constexpr int sweepsPerCase = 5;

    // Scheduling on a shared machine, on top of the exchange's own windows.
    constexpr double slackMs = 250.0;

    double msBetween (Clock::time_point start, Clock::time_point end)
    {
        return std::chrono::duration<double, std::milli> (end - start).count();
    }

    using BenchmarkSupport::enterPrivateNetwork;
    using BenchmarkSupport::onlyLoopbackIsUp;
    using BenchmarkSupport::maximumOf;
    using BenchmarkSupport::medianOf;

    struct SweepFigures
    {
        double wallMs = 0.0;            // the sweep call, start to return
        double lastReplyMs = 0.0;       // from the call's start to the last unit's reply
        int found = 0;
    };

    // Returns false when the case could not be set up or broke a rule.
    bool runCase (int units)
    {
        TestSupport::NetworkNamespaces network;

        const auto* subnet = network.addSubnet (1, units);

        if (subnet == nullptr)
        {
            std::printf ("%d units: cannot build the network: %s\n", units, network.error().c_str());
            return false;
        }

        std::vector<TestSupport::SimUnitOptions> specs;

        for (int i = 0; i < units; ++i)
            specs.push_back ({ subnet->hosts[(std::size_t) i], std::to_string (1000000000 + i), 80, 50001, "announce=off,stream=off" });

        auto* sim = network.startUnits (*subnet, specs);

        if (sim == nullptr)
        {
            std::printf ("%d units: %s\n", units, network.error().c_str());
            return false;
        }

        juce::ValueTree state ("HLV");
        Broadcast broadcast ("HLV", state);
        std::vector<SweepFigures> figures;

        for (int run = 0; run < sweepsPerCase; ++run)
        {
            const auto fromEvent = sim->eventCount();
            std::atomic<bool> done { false };
            const auto start = Clock::now();
            Clock::time_point end;

            std::thread worker ([&]
            {
                broadcast.broadcastToAllInterfaces();
                end = Clock::now();
                done = true;
            });

            TestSupport::pumpUntil ([&] { return done.load(); }, 30000);
            worker.join();

            SweepFigures sweep;
            sweep.wallMs = msBetween (start, end);

            {
                const juce::ScopedLock sl (broadcast.listLock);
                sweep.found = broadcast.deviceCount;
            }

            const auto events = sim->events();

            for (auto i = fromEvent; i < events.size(); ++i)
                if (events[i].kind == "discovery_reply")
                    sweep.lastReplyMs = std::max (sweep.lastReplyMs, msBetween (start, events[i].time()));

            figures.push_back (sweep);
            TestSupport::pumpFor (100);
        }

        std::vector<double> walls, lastReplies;
        bool allFound = true;
        bool withinRules = true;

        for (const auto& sweep : figures)
        {
            walls.push_back (sweep.wallMs);
            lastReplies.push_back (sweep.lastReplyMs);
            allFound = allFound && sweep.found == units;

            // Ends one silence after the last reply (not before), and never
            // past the cap.
            withinRules = withinRules
                       && sweep.wallMs >= sweep.lastReplyMs + Broadcast::nextReplyWindowMs
                       && sweep.wallMs <= sweep.lastReplyMs + Broadcast::nextReplyWindowMs + slackMs
                       && sweep.lastReplyMs <= Broadcast::firstReplyWindowMs
                       && sweep.wallMs <= Broadcast::maximumCollectionMs + slackMs;
        }

        std::printf ("%-40s %2d units, %d sweeps\n", "one network,", units, sweepsPerCase);
        std::printf ("%-40s %10.1f ms median, %8.1f ms max\n", "  sweep wall time", medianOf (walls), maximumOf (walls));
        std::printf ("%-40s %10.1f ms median, %8.1f ms max   (rule: first within %d ms)\n", "  last reply after the sweep started",
                     medianOf (lastReplies), maximumOf (lastReplies), Broadcast::firstReplyWindowMs);
        std::printf ("%-40s %10s                            (rule: last reply + %d ms silence, + %.0f ms slack; cap %d ms)\n",
                     "  within the exchange's rules", withinRules ? "yes" : "NO", Broadcast::nextReplyWindowMs, slackMs,
                     Broadcast::maximumCollectionMs);
        std::printf ("%-40s %10s\n", "  every unit found in every sweep", allFound ? "yes" : "NO");

        return withinRules && allFound;
    }
} // namespace

int main()
{
    enterPrivateNetwork();

    if (! onlyLoopbackIsUp())
    {
        std::fprintf (stderr, "Refusing to run: this process can reach a real network.\n");
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juceSystem;
    const TestSupport::TemporaryUserFolders folders;   // the sweep logs its steps

    {
        TestSupport::NetworkNamespaces probe;

        if (! probe.isAvailable())
        {
            std::fprintf (stderr, "Cannot run: %s\n", probe.error().c_str());
            return 2;
        }
    }

    bool ok = true;

    for (const int units : { 1, 8, 32 })
        ok = runCase (units) && ok;

    return ok ? 0 : 1;
}
