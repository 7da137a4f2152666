// The device link's figures, printed beside their bounds:
//   - the longest time the message thread could not run a message while
//     instances found, bound, lost, parked, rescanned and re-bound units
//     (bound 50 ms: the host's message thread never waits for the network);
//   - editor opened -> unit bound (bound 1.5 s);
//   - unit started -> unit bound (bound 5.5 s);
//   - closing an instance while its unit hangs mid-request (goal < 1 s).
//
// Real plug-in instances, simulated units, real sockets: units found by
// discovery live on a subnet of network namespaces joined to this process,
// the others on loopback. It needs root, enters a private network namespace
// itself and refuses to run when it can see a real network; run it like the
// tests:
//     unshare -n bash -c 'ip link set lo up; ./benchmarks/device_link_benchmark'

#include "benchmarks/BenchmarkSupport.h"
#include "tests/core/DeviceLinkTestSupport.h"
#include "tests/support/NetworkNamespaces.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
    using namespace DeviceLinkTest;
    using TestSupport::NetworkNamespaces;
    using TestSupport::SimUnitOptions;

    constexpr double messageThreadBoundMs = 50.0;
    constexpr double editorToBoundMs = 1500.0;
    constexpr double startToBoundMs = 5500.0;
    constexpr double shutdownGoalMs = 1000.0;

    const std::string serialS = "2000000011";
    const std::string serialT = "2000000022";
    const std::string serialU = "2000000033";

    using BenchmarkSupport::enterPrivateNetwork;
    using BenchmarkSupport::onlyLoopbackIsUp;
    using BenchmarkSupport::maximumOf;
    using BenchmarkSupport::medianOf;

    //==============================================================================
    // How long a message waits before the message thread runs it. A thread
    // of its own posts one every 2 ms; the longest wait seen while measuring
    // is the longest time the message thread was held by anything (the
    // product, or this program's own waits between messages, which are
    // kept short: it only ever waits by running the message loop).
    class MessageThreadWatch
    {
    public:
        MessageThreadWatch()
        {
            poster = std::thread ([shared = state]
            {
                while (! shared->stop)
                {
                    const auto posted = Clock::now();
                    const auto epoch = shared->epoch.load();

                    juce::MessageManager::callAsync ([shared, posted, epoch]
                    {
                        if (shared->measuring && epoch == shared->epoch.load())
                        {
                            const auto waited = msSince (posted);
                            shared->longestMs = std::max (shared->longestMs, waited);
                            ++shared->seen;
                            shared->overBound += waited > messageThreadBoundMs ? 1 : 0;
                        }
                    });

                    std::this_thread::sleep_for (std::chrono::milliseconds (2));
                }
            });
        }

        ~MessageThreadWatch()
        {
            state->stop = true;
            poster.join();
        }

        // Message thread. Messages posted before a change do not count.
        void measure (bool on)
        {
            ++state->epoch;
            state->measuring = on;
        }

        // Messages timed, and how many of them waited longer than the bound.
        long numTimed() const { return state->seen; }
        long numOverBound() const { return state->overBound; }

        // The longest wait since the last call; message thread.
        double takeLongestMs()
        {
            const auto longest = state->longestMs;
            state->longestMs = 0.0;
            overall = std::max (overall, longest);
            return longest;
        }

        double overallMs() { takeLongestMs(); return overall; }

    private:
        struct State
        {
            std::atomic<bool> stop { false };
            std::atomic<bool> measuring { false };
            std::atomic<int> epoch { 0 };
            double longestMs = 0.0;   // message thread
            long seen = 0;
            long overBound = 0;
        };

        std::shared_ptr<State> state = std::make_shared<State>();
        std::thread poster;
        double overall = 0.0;
    };

    MessageThreadWatch* watch = nullptr;

    // A stretch of the run that is not measured (starting processes, a
    // command to a simulated unit, which this thread waits for).
    struct Unmeasured
    {
        Unmeasured() { watch->measure (false); }
        ~Unmeasured() { watch->measure (true); }
    };

    bool command (SimulatedUnit& sim, const std::string& line)
    {
        const Unmeasured pause;
        return sim.run (line);
    }

    void note (bool ok, const char* step)
    {
        if (! ok)
            std::printf ("  (step not reached: %s)\n", step);
    }

    // Instances and units for one flow; everything ends with it.
    struct Bench
    {
        TestSupport::TemporaryUserFolders folders;
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort) };
        const int streamPort = SimulatedUnit::freeUdpPort();
        NetworkNamespaces network;
        SimulatedUnit sim;
        Instances instances;
        const NetworkNamespaces::Subnet* subnet = nullptr;

        ~Bench()
        {
            const Unmeasured pause;
            instances.closeAll();
            network.removeAll();
        }

        bool loopbackUnits (const std::vector<SimUnitOptions>& specs)
        {
            const Unmeasured pause;
            SimulatedUnit::Options options;
            options.units = specs;
            options.extraArguments = { "--quiet-stream" };
            options.maximumLifetimeSeconds = 300;
            return sim.start (options);
        }

        SimulatedUnit* subnetUnits (const std::vector<std::pair<std::string, std::string>>& serialsAndExtras)
        {
            const Unmeasured pause;
            subnet = network.addSubnet (1, 3);

            if (subnet == nullptr)
                return nullptr;

            std::vector<SimUnitOptions> specs;

            for (size_t i = 0; i < serialsAndExtras.size(); ++i)
                specs.push_back ({ subnet->hosts[i], serialsAndExtras[i].first, unitHttpPort, streamPort,
                                   "rate=20,announce=off" + (serialsAndExtras[i].second.empty() ? std::string() : "," + serialsAndExtras[i].second) });

            return network.startUnits (*subnet, specs, { "--quiet-stream" });
        }

        SimUnitOptions unit (const std::string& address, const std::string& serial, const std::string& extra = {}) const
        {
            return { address, serial, unitHttpPort, streamPort, "rate=20" + (extra.empty() ? extra : "," + extra) };
        }

        PluginProcessor& instance()
        {
            const Unmeasured pause;
            return instances.add();
        }

        PluginProcessor& instanceWithEditor()
        {
            auto& added = instance();
            Instances::waitUntilReady (added);
            openEditor (added);
            return added;
        }

        // Building the window is the editor's own work, not the link's.
        void openEditor (PluginProcessor& instance)
        {
            const Unmeasured pause;
            instances.openEditor (instance);
        }
    };

    //==============================================================================
    // Editor opened -> bound, a lone instance and one unit found by discovery.
    std::vector<double> editorToBound (int runs)
    {
        std::vector<double> times;

        for (int run = 0; run < runs; ++run)
        {
            Bench bench;

            if (bench.subnetUnits ({ { serialS, "" } }) == nullptr)
                return times;

            auto& instance = bench.instance();
            Instances::waitUntilReady (instance);

            const auto opened = Clock::now();
            bench.openEditor (instance);
            const bool bound = pumpUntil ([&] { return instance.isUnitBound(); }, nextAttemptMs);
            note (bound, "editor -> bound");

            if (bound)
                times.push_back (msSince (opened));
        }

        return times;
    }

    // Unit started -> bound: the instance is already looking when the unit
    // comes up, at a different moment of the attempt cycle each run.
    std::vector<double> startToBound (int runs)
    {
        std::vector<double> times;

        for (int run = 0; run < runs; ++run)
        {
            Bench bench;
            auto* units = bench.subnetUnits ({ { serialS, "up=off" } });

            if (units == nullptr)
                return times;

            auto& instance = bench.instanceWithEditor();
            TestSupport::pumpFor (attemptIntervalMs + 700 + run * (attemptIntervalMs / runs));

            command (*units, "up " + bench.subnet->hosts[0]);
            const auto started = Clock::now();
            const bool bound = pumpUntil ([&] { return instance.isUnitBound(); }, 2 * nextAttemptMs);
            note (bound, "unit started -> bound");

            if (bound)
                times.push_back (msSince (started));
        }

        return times;
    }

    // Closing while the unit takes a request and never answers it.
    std::vector<double> shutdownWithHungUnit (int runs)
    {
        std::vector<double> times;

        for (int run = 0; run < runs; ++run)
        {
            Bench bench;
            const auto address = SimulatedUnit::loopbackAddress (0);

            if (! bench.loopbackUnits ({ bench.unit (address, serialT) }))
                return times;

            auto& instance = bench.instanceWithEditor();

            if (! pumpUntil ([&] { return isBoundTo (instance, address); }, nextAttemptMs))
            {
                note (false, "bound before the hang");
                continue;
            }

            command (bench.sim, "fault " + address + " silent");
            const auto from = lastSeq (bench.sim);
            instance.rescanDevices();

            const bool hanging = pumpUntil ([&]
            {
                return ! bench.sim.events ([&] (const SimEvent& e) { return e.kind == "http_silent" && e.seq > from; }).empty();
            }, nextAttemptMs);
            note (hanging, "request hanging");

            const Unmeasured pause;
            times.push_back (bench.instances.close (instance));
        }

        return times;
    }

    //==============================================================================
    // The scenarios of the link, one after the other, for the watch.

    void bindLoseAndRetake()
    {
        Bench bench;
        const auto address = SimulatedUnit::loopbackAddress (0);

        if (! bench.loopbackUnits ({ bench.unit (address, serialT) }))
            return;

        auto& instance = bench.instanceWithEditor();
        note (pumpUntil ([&] { return isBoundTo (instance, address); }, nextAttemptMs), "bound");
        TestSupport::pumpFor (2000);

        command (bench.sim, "down " + address);
        note (pumpUntil ([&] { return ! instance.isUnitBound(); }, heartbeatTimeoutMs + slackMs), "unit lost");
        TestSupport::pumpFor (attemptIntervalMs);

        command (bench.sim, "up " + address);
        note (pumpUntil ([&] { return isBoundTo (instance, address); }, nextAttemptMs), "bound again");

        instance.rescanDevices();
        note (pumpUntil ([&] { return isBoundTo (instance, address); }, nextAttemptMs), "bound after a rescan");
    }

    void restoredProjectAndBypass()
    {
        Bench bench;
        auto* units = bench.subnetUnits ({ { serialS, "" }, { serialT, "" } });

        if (units == nullptr)
            return;

        auto& instance = bench.instance();
        Instances::restore (instance, projectOf (serialS));
        bench.openEditor (instance);
        const auto addressS = bench.subnet->hosts[0];
        note (pumpUntil ([&] { return isBoundTo (instance, addressS) && ! instance.isRestorePending(); }, nextAttemptMs),
              "restored project bound");
        TestSupport::pumpFor (3000);

        {
            const Unmeasured pause;
            runHostBlocks (instance, true);
        }

        note (pumpUntil ([&] { return instance.isParked(); }, slackMs), "parked");
        TestSupport::pumpFor (attemptIntervalMs);

        {
            const Unmeasured pause;
            runHostBlocks (instance, false);
        }

        note (pumpUntil ([&] { return isBoundTo (instance, addressS); }, nextAttemptMs), "taken back");
    }

    void savedUnitAbsent()
    {
        Bench bench;
        auto* units = bench.subnetUnits ({ { serialS, "up=off" }, { serialT, "" } });

        if (units == nullptr)
            return;

        auto& instance = bench.instance();
        Instances::restore (instance, projectOf (serialS));
        bench.openEditor (instance);
        TestSupport::pumpFor (2 * attemptIntervalMs);

        command (*units, "up " + bench.subnet->hosts[0]);
        note (pumpUntil ([&] { return isBoundTo (instance, bench.subnet->hosts[0]); }, 2 * nextAttemptMs), "saved unit bound");
    }

    void twoInstances()
    {
        Bench bench;
        const auto unitS = SimulatedUnit::loopbackAddress (0);

        if (! bench.loopbackUnits ({ bench.unit (unitS, serialS, "up=off"),
                                     bench.unit (SimulatedUnit::loopbackAddress (1), serialT),
                                     bench.unit (SimulatedUnit::loopbackAddress (2), serialU) }))
            return;

        auto& first = bench.instance();
        auto& second = bench.instance();

        for (auto* instance : { &first, &second })
        {
            Instances::restore (*instance, projectOf (serialS));
            bench.openEditor (*instance);
        }

        TestSupport::pumpFor (2 * attemptIntervalMs);
        command (bench.sim, "up " + unitS);
        note (pumpUntil ([&] { return isBoundTo (first, unitS) && isBoundTo (second, unitS); }, 2 * nextAttemptMs),
              "both bound");

        // Bound, they sweep by listening to the announcements.
        TestSupport::pumpFor (20000);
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

    ::setenv ("DISPLAY", hiddenEditorDisplay, 1);

    const juce::ScopedJuceInitialiser_GUI juceSystem;

    {
        NetworkNamespaces probe;

        if (! probe.isAvailable())
        {
            std::fprintf (stderr, "Cannot run: %s\n", probe.error().c_str());
            return 2;
        }
    }

    MessageThreadWatch messageThread;
    watch = &messageThread;
    messageThread.measure (true);

    std::printf ("device link, real instances and simulated units\n");

    const auto section = [&] (const char* name, auto&& flow)
    {
        messageThread.takeLongestMs();
        flow();
        std::printf ("  %-42s %8.1f ms message thread held at most\n", name, messageThread.takeLongestMs());
    };

    std::vector<double> editorTimes, startTimes;
    section ("editor opened -> bound (5 runs)", [&] { editorTimes = editorToBound (5); });
    section ("unit started -> bound (5 runs)", [&] { startTimes = startToBound (5); });
    section ("bound, lost, retaken, rescanned", bindLoseAndRetake);
    section ("restored project, host bypass", restoredProjectAndBypass);
    section ("saved unit absent, then back", savedUnitAbsent);
    section ("two instances, then bound and sweeping", twoInstances);

    const auto longest = messageThread.overallMs();
    const auto timed = messageThread.numTimed();
    const auto overBound = messageThread.numOverBound();
    messageThread.measure (false);
    const auto shutdownTimes = shutdownWithHungUnit (3);

    std::printf ("%-44s %8.1f ms max                      (bound %.0f ms; %ld of %ld timed messages waited longer)\n",
                 "message thread held, all scenarios", longest, messageThreadBoundMs, overBound, timed);
    std::printf ("%-44s %8.1f ms median, %8.1f ms max   (bound %.0f ms, %zu runs)\n", "editor opened -> unit bound",
                 medianOf (editorTimes), maximumOf (editorTimes), editorToBoundMs, editorTimes.size());
    std::printf ("%-44s %8.1f ms median, %8.1f ms max   (bound %.0f ms, %zu runs)\n", "unit started -> unit bound",
                 medianOf (startTimes), maximumOf (startTimes), startToBoundMs, startTimes.size());
    std::printf ("%-44s %8.1f ms median, %8.1f ms max   (goal < %.0f ms, limit %d ms, %zu runs)\n",
                 "closing with the unit hanging", medianOf (shutdownTimes), maximumOf (shutdownTimes), shutdownGoalMs,
                 shutdownLimitMs, shutdownTimes.size());

    watch = nullptr;

    const bool within = longest <= messageThreadBoundMs && maximumOf (editorTimes) <= editorToBoundMs
                     && maximumOf (startTimes) <= startToBoundMs && maximumOf (shutdownTimes) <= shutdownGoalMs;
    std::printf ("%-44s %8s\n", "all within their bounds", within ? "yes" : "NO");
    return 0;
}
