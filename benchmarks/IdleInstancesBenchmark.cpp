// 64 idle plug-in instances in one process, printed beside their bounds:
//   - the CPU time of all the process's threads together over 40 s (bound:
//     1 % of one core);
//   - the UDP hub's receiving threads: one per stream port.
//
// Idle means: every instance bound to its unit and following its stream,
// the link started by an editor that was opened once and closed again (the
// link keeps running, as in a host whose plug-in windows are closed), no
// user, no host automation, no audio. Three simulated units stream ten
// state datagrams a second, two of them to one port, the third to another.
// Idling includes each instance's discovery sweep, every 15 s plus up to 5 s:
// the window is long enough for every instance's sweep to come round twice,
// with the pool threads that a sweep starts and ends.
//
// The CPU time is the whole process's (getrusage, so threads that ended
// during the window count too). The main thread is the message thread: it
// runs the instances' timers and the stream intake, which are ours, and
// otherwise sleeps in the message loop until a message is due, so it is
// counted. The simulated units are processes of their own and are not.
//
// Opens sockets; it enters a private network namespace itself when it may
// (root) and refuses to run when it can see a real network:
//     scripts/in-private-network.sh build/benchmarks/idle_instances_benchmark

#include "benchmarks/BenchmarkSupport.h"
#include "tests/core/DeviceLinkTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace
{
    using namespace DeviceLinkTest;
    using TestSupport::SimUnitOptions;

    constexpr int numInstances = 64;
    constexpr int measureMs = 40000;
    constexpr double cpuBoundPercent = 1.0;

    // 64 instances take turns listening for announcements, a few at a time.
    constexpr int allBoundLimitMs = 120000;

    const char* const serials[] = { "4000000011", "4000000022", "4000000033" };

    struct CpuSnapshot
    {
        double processMs = 0.0;
        std::map<int, std::pair<std::string, double>> threads;   // tid -> name, ms

        static CpuSnapshot take()
        {
            CpuSnapshot snapshot;
            snapshot.processMs = BenchmarkSupport::processCpuMs();

            for (const auto& thread : BenchmarkSupport::threadsOfThisProcess())
                snapshot.threads[thread.tid] = { thread.name, static_cast<double> (BenchmarkSupport::schedulerTimesOf (thread.tid).runningNs) / 1.0e6 };

            return snapshot;
        }
    };

    // Thread name -> CPU ms between two snapshots, for threads alive in both
    // (threads that came and went in between show only in the total). Taken
    // from the scheduler's nanosecond account: hundreds of threads that each
    // wake briefly never reach a whole clock tick of their own.
    std::map<std::string, double> cpuByName (const CpuSnapshot& before, const CpuSnapshot& after)
    {
        std::map<std::string, double> byName;

        for (const auto& [tid, entry] : after.threads)
        {
            const auto earlier = before.threads.find (tid);
            const auto from = earlier != before.threads.end() ? earlier->second.second : 0.0;
            byName[tid == ::getpid() ? std::string ("(message thread)") : entry.first] += entry.second - from;
        }

        return byName;
    }
} // namespace

int main()
{
    BenchmarkSupport::enterPrivateNetwork();

    if (! BenchmarkSupport::onlyLoopbackIsUp())
    {
        std::fprintf (stderr, "Refusing to run: this process can reach a real network.\n");
        return 2;
    }

    ::setenv ("DISPLAY", hiddenEditorDisplay, 1);
    std::setvbuf (stdout, nullptr, _IOLBF, 0);

    const juce::ScopedJuceInitialiser_GUI juceSystem;
    TestSupport::TemporaryUserFolders folders;
    TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort) };

    const auto firstPort = SimulatedUnit::freeUdpPort();
    auto secondPort = SimulatedUnit::freeUdpPort();

    for (int attempt = 0; attempt < 20 && secondPort == firstPort; ++attempt)
        secondPort = SimulatedUnit::freeUdpPort();

    if (firstPort <= 0 || secondPort <= 0 || firstPort == secondPort)
    {
        std::fprintf (stderr, "Cannot find two free UDP ports.\n");
        return 2;
    }

    SimulatedUnit sim;
    SimulatedUnit::Options options;
    options.extraArguments = { "--quiet-stream" };
    options.maximumLifetimeSeconds = 600;
    std::vector<std::string> addresses;

    for (int i = 0; i < 3; ++i)
    {
        addresses.push_back (SimulatedUnit::loopbackAddress (i));
        options.units.push_back ({ addresses.back(), serials[i], unitHttpPort, i < 2 ? firstPort : secondPort, "rate=10" });
    }

    if (! sim.start (options))
    {
        std::fprintf (stderr, "Cannot start the simulated units: %s\n", sim.error().c_str());
        return 2;
    }

    std::printf ("%d idle instances, bound to 3 units streaming 10 datagrams/s to 2 ports; editors opened once and closed\n",
                 numInstances);

    // Each instance holds a project of one unit, so that all three are bound.
    std::vector<std::unique_ptr<PluginProcessor>> instances;

    for (int i = 0; i < numInstances; ++i)
    {
        instances.push_back (std::make_unique<PluginProcessor>());
        Instances::restore (*instances.back(), projectOf (serials[i % 3]));
    }

    for (auto& instance : instances)
    {
        Instances::waitUntilReady (*instance);
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditor());
    }

    const auto boundStart = Clock::now();
    const bool allBound = pumpUntil ([&]
    {
        for (int i = 0; i < numInstances; ++i)
            if (! isBoundTo (*instances[(size_t) i], addresses[(size_t) (i % 3)]))
                return false;

        return true;
    }, allBoundLimitMs);

    std::printf ("  all bound: %s, after %.1f s\n", allBound ? "yes" : "NO", msSince (boundStart) / 1000.0);

    // The bindings' own requests and the first sweeps are not idling.
    BenchmarkSupport::pumpSleeping (3000);

    const auto before = CpuSnapshot::take();
    const auto started = Clock::now();
    BenchmarkSupport::pumpSleeping (measureMs);
    const auto elapsedMs = msSince (started);
    const auto after = CpuSnapshot::take();

    const auto totalMs = after.processMs - before.processMs;
    const auto percent = 100.0 * totalMs / elapsedMs;
    const auto byName = cpuByName (before, after);
    const auto messageThreadMs = byName.count ("(message thread)") != 0 ? byName.at ("(message thread)") : 0.0;

    // Receiving threads, and the ports the instances follow.
    std::map<std::string, int> threadsPerPort;

    for (const auto& thread : BenchmarkSupport::threadsOfThisProcess())
        if (thread.name.rfind ("UDP Hub :", 0) == 0)
            ++threadsPerPort[thread.name.substr (9)];

    std::set<std::string> portsFollowed;
    int stillBound = 0;

    for (int i = 0; i < numInstances; ++i)
    {
        portsFollowed.insert (textOf (*instances[(size_t) i], ids::DEVICE_PORT));
        stillBound += isBoundTo (*instances[(size_t) i], addresses[(size_t) (i % 3)]) ? 1 : 0;
    }

    bool onePerPort = threadsPerPort.size() == portsFollowed.size();
    std::string perPortText;

    for (const auto& [port, count] : threadsPerPort)
    {
        onePerPort = onePerPort && count == 1 && portsFollowed.count (port) == 1;
        perPortText += (perPortText.empty() ? "" : ", ") + ("port " + port + ": " + std::to_string (count));
    }

    std::printf ("  threads:");

    for (const auto& [name, count] : BenchmarkSupport::countByName (BenchmarkSupport::threadsOfThisProcess()))
        std::printf (" \"%s\" x%d;", name.c_str(), count);

    std::printf ("\n  CPU by thread over the window (ms, threads alive throughout):");

    double aliveThroughoutMs = 0.0;

    for (const auto& [name, ms] : byName)
    {
        aliveThroughoutMs += ms;

        if (ms >= 0.05)
            std::printf (" %s %.1f;", name.c_str(), ms);
    }

    // Pool threads of sweeps and requests, and the announcement reader.
    std::printf (" threads that came and went %.1f;", std::max (0.0, totalMs - aliveThroughoutMs));

    std::printf ("\n");
    std::printf ("%-44s %8.1f ms in %.1f s = %.2f %% of one core   (bound %.0f %%; message thread %.2f %%, the others %.2f %%)\n",
                 "CPU of all our threads, idle", totalMs, elapsedMs / 1000.0, percent, cpuBoundPercent,
                 100.0 * messageThreadMs / elapsedMs, 100.0 * (totalMs - messageThreadMs) / elapsedMs);
    std::printf ("%-44s %s   (bound: one per port followed; %zu ports followed, %d of %d instances still bound)\n",
                 "receiving threads per port", perPortText.empty() ? "none" : perPortText.c_str(), portsFollowed.size(),
                 stillBound, numInstances);

    const bool within = allBound && percent <= cpuBoundPercent && onePerPort;
    std::printf ("%-44s %8s\n", "all within their bounds", within ? "yes" : "NO");

    instances.clear();
    return 0;
}
