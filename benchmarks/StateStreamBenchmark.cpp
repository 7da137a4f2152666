// Two figures of the unit's state stream through a real processor, over
// loopback, each printed beside its bound:
//
//  1. latency from a state datagram sent by the unit to the parameter value
//     changed on the message thread, p50 and p99 over 1,000 datagrams;
//  2. a flood of 50,000 datagrams per second for 5 s from the bound unit:
//     resident memory before and after, the message thread's latency during
//     the flood, and whether the last state sent is the state applied.
//
// Creates a processor and sends UDP: run it in a private network namespace,
//     unshare -n bash -c 'ip link set lo up; ./benchmarks/state_stream_benchmark'

#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/core/UdpStreamHub.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace juce
{
    // The Linux message queue's dispatch, as the host's loop would run it.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
    namespace ids = StateIdentifiers;

    const juce::String unitAddress { "127.0.0.2" };

    // Each sample is one datagram whose parameter change is awaited before the next is sent, so
    // the samples never overlap.
    constexpr int latencySamples = 1000;
    constexpr double latencyP99BoundMs = 20.0;

    // With floodSeconds this gives 250,000 datagrams in all, the last one carrying the state that
    // must end up applied.
    constexpr int floodRatePerSecond = 50000;
    constexpr int floodSeconds = 5;
    constexpr double floodLatencyP99BoundMs = 20.0;
    constexpr double floodMemoryGrowthBoundMiB = 16.0;

    using Clock = std::chrono::steady_clock;

    double msSince (Clock::time_point start, Clock::time_point end)
    {
        // Fractional milliseconds, so sub-millisecond latencies keep their precision in the
        // percentiles.
        return std::chrono::duration<double, std::milli> (end - start).count();
    }

    // Runs the message loop until `done` or the time is up. Spins instead
    // of sleeping so that the loop itself adds no delay to the figures.
    template <typename Condition>
    bool pumpUntil (Condition done, int timeoutMs)
    {
        // The deadline is fixed once, so time spent inside dispatched messages counts against the
        // timeout.
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! done())
        {
            // `done()` is asked once more at the deadline, so a condition met by the last
            // dispatched message still counts as success.
            if (Clock::now() >= deadline)
                return done();

            // With `true` the call returns false when nothing is pending; only then does the loop
            // yield, so queued messages are dispatched back to back.
            if (! juce::dispatchNextMessageOnSystemQueue (true))
                std::this_thread::yield();
        }

        return true;
    }

    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back before
    // the probe socket is closed; the result is 0 if socket, bind or getsockname fails.
    int freeUdpPort()
    {
        const int probe = ::socket (AF_INET, SOCK_DGRAM, 0);
        // Zero-initialised, so the address is INADDR_ANY and the port is 0.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        socklen_t length = sizeof (address);
        int port = 0;

        if (probe >= 0 && ::bind (probe, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
            && ::getsockname (probe, reinterpret_cast<sockaddr*> (&address), &length) == 0)
            port = ntohs (address.sin_port);

        if (probe >= 0)
            ::close (probe);

        return port;
    }

    // VmRSS is given in kB, e.g. "VmRSS:   20480 kB": stod skips the spaces, stops at " kB" and
    // reads 20480, which becomes 20.0 MiB; 0 is returned if no such line is found.
    double residentMiB()
    {
        std::ifstream status ("/proc/self/status");
        std::string line;

        while (std::getline (status, line))
            if (line.rfind ("VmRSS:", 0) == 0)
                return std::stod (line.substr (6)) / 1024.0;

        return 0.0;
    }

    // The vector is taken by value, so sorting leaves the caller's samples in their recorded
    // order.
    double percentile (std::vector<double> values, double fraction)
    {
        if (values.empty())
            return 0.0;

        std::sort (values.begin(), values.end());
        // The index is fraction × count, capped at the last element: with 1,000 samples, 0.50
        // picks element 500, 0.99 picks 990, and 1.0 is capped to 999, the maximum.
        const auto index = (size_t) std::min<double> ((double) values.size() - 1, fraction * (double) values.size());
        return values[index];
    }

    void printFigure (const char* what, double value, const char* unit, const char* comparison, double bound)
    {
        // Any comparison other than "<=" is treated as ">=".
        const bool within = std::string (comparison) == "<=" ? value <= bound : value >= bound;
        std::printf ("%-58s %10.3f %-4s (bound: %s %.1f %s) %s\n", what, value, unit, comparison, bound, unit,
                     within ? "ok" : "OVER BOUND");
    }

    // The unit's datagram: controls 0 to 3, control 3 under hardware override
    // so that every state moves its parameter.
    juce::String stateDatagram (int value, int comp)
    {
        // stateDatagram (5, 7) gives {"knobs":[[0,0,0,0,0],[11,0,0,0,0],[21,0,0,0,0],[5,0,0,0,1]],
        // "comp":7}; only the fourth control's first field and comp vary between datagrams.
        return "{\"knobs\":[[0,0,0,0,0],[11,0,0,0,0],[21,0,0,0,0],[" + juce::String (value)
               + ",0,0,0,1]], \"comp\":" + juce::String (comp) + "}";
    }

    // Records when the watched parameter last changed, on the message thread.
    struct ParameterWatch : juce::AudioProcessorParameter::Listener
    {
        // The timestamp is taken inside the callback, so a latency ends when the change is
        // reported, not when the pumping loop notices it.
        void parameterValueChanged (int, float) override { changedAt = Clock::now(); ++changes; }
        void parameterGestureChanged (int, bool) override {}

        Clock::time_point changedAt;
        int changes = 0;
    };

    // Sees every datagram the port's thread reads, after the receiver.
    struct PortWitness : KSW::UdpStreamHub::Listener
    {
        explicit PortWitness (juce::String textToWatch) : watched (std::move (textToWatch)) {}

        void onDatagram (const juce::String&, const juce::String& text) override
        {
            // Both counters are atomic because this runs on the port's thread while the main
            // thread reads them after the flood.
            ++delivered;

            if (text == watched)
                sawWatched = true;
        }

        void onTick() override {}

        const juce::String watched;
        std::atomic<int> delivered { 0 };
        std::atomic<bool> sawWatched { false };
    };

    // Datagrams the kernel dropped for want of room on this port's socket.
    long kernelDropsOnPort (int port)
    {
        std::ifstream table ("/proc/net/udp");
        std::string line;
        // The port is matched as /proc/net/udp prints it: 5000 becomes "1388", the part after the
        // colon of a local address such as "0100007F:1388".
        const auto wanted = juce::String::toHexString (port).toUpperCase().paddedLeft ('0', 4);
        long drops = 0;

        // The first line is the column header.
        std::getline (table, line);

        while (std::getline (table, line))
        {
            auto fields = juce::StringArray::fromTokens (juce::String (line), " ", "");
            fields.removeEmptyStrings();

            // The last column is the drop count; drops are summed over every socket bound to the
            // port.
            if (fields.size() > 12 && fields[1].fromLastOccurrenceOf (":", false, false) == wanted)
                drops += fields[fields.size() - 1].getLargeIntValue();
        }

        return drops;
    }

    // Counts the states the message thread took in.
    struct StateCounter : juce::ValueTree::Listener
    {
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property) override
        {
            // Only the knobs text counts as a state taken in; changes to any other property add
            // nothing.
            applied += property == ids::UDP_JSON_DATA_KNOBS ? 1 : 0;
        }

        int applied = 0;
    };

    struct BoundProcessor
    {
        BoundProcessor()
        {
            // Members are built in declaration order, so the processor exists and `port` is
            // already chosen when this body runs.
            auto& root = processor.valueTreeState.state;
            root.setProperty (ids::DEVICE_IP, unitAddress, nullptr);
            root.setProperty (ids::DEVICE_PORT, port, nullptr);
            // Port 0 gives the sender an ephemeral port on the unit's address.
            sender.bindToPort (0, unitAddress);
        }

        // The raw value is the parameter's unnormalised value, so it compares directly with the
        // integer sent in the datagram.
        float valueOf (const char* id) { return processor.valueTreeState.getRawParameterValue (id)->load(); }

        bool send (const juce::String& text)
        {
            // True as soon as the socket accepts any bytes; delivery is not confirmed.
            return sender.write ("127.0.0.1", port, text.toRawUTF8(), (int) text.getNumBytesAsUTF8()) > 0;
        }

        // The port's socket binds on the hub's thread; send until the stream is up.
        bool waitForStream()
        {
            // Up to 100 attempts of 50 ms each: about 5 s before giving up.
            for (int attempt = 0; attempt < 100; ++attempt)
            {
                // comp -1 lies outside the range of comps used by both measurements (0 to 999 for
                // latency, 0 upward and 1,000,000 for the flood).
                send (stateDatagram (0, -1));

                if (pumpUntil ([&] { return (bool) processor.valueTreeState.state[ids::UDP_CONNECTED]; }, 50))
                    return true;
            }

            return false;
        }

        KSW::PluginProcessor processor;
        const int port = freeUdpPort();
        juce::DatagramSocket sender;
    };

    //==============================================================================
    void measureDatagramToParameterLatency()
    {
        BoundProcessor bound;

        if (! bound.waitForStream())
        {
            std::printf ("latency: the stream did not start\n");
            return;
        }

        // Control 3 is the one under hardware override, so each state changes this parameter.
        auto* size = bound.processor.valueTreeState.getParameter ("3");
        ParameterWatch watch;
        size->addListener (&watch);

        std::vector<double> latencies;
        latencies.reserve (latencySamples);
        int lost = 0;

        for (int i = 0; i < latencySamples; ++i)
        {
            // Values cycle 1 to 200, so consecutive datagrams always differ (200 is followed by 1)
            // and each one must move the parameter.
            const auto value = 1 + (i % 200);
            const auto changesBefore = watch.changes;
            const auto sentAt = Clock::now();
            bound.send (stateDatagram (value, i));

            // Both a new change and the exact value are required, so a late change from an earlier
            // datagram is never taken for this one; after 1 s the datagram counts as lost.
            if (pumpUntil ([&] { return watch.changes > changesBefore && bound.valueOf ("3") == (float) value; }, 1000))
                latencies.push_back (msSince (sentAt, watch.changedAt));
            else
                ++lost;
        }

        size->removeListener (&watch);

        std::printf ("datagram sent -> parameter changed, %d datagrams (%d not seen)\n", latencySamples, lost);
        std::printf ("%-58s %10.3f ms\n", "  p50", percentile (latencies, 0.50));
        printFigure ("  p99", percentile (latencies, 0.99), "ms", "<=", latencyP99BoundMs);
    }

    //==============================================================================
    void measureFlood()
    {
        BoundProcessor bound;

        if (! bound.waitForStream())
        {
            std::printf ("flood: the stream did not start\n");
            return;
        }

        // Settle, then take the resident memory the flood starts from.
        pumpUntil ([] { return false; }, 300);
        const auto memoryBefore = residentMiB();

        StateCounter counter;
        bound.processor.valueTreeState.state.addListener (&counter);

        constexpr int total = floodRatePerSecond * floodSeconds;
        // Above any index of the flood (at most 249,999), so this comp can only come from the last
        // datagram.
        constexpr int lastComp = 1000000;
        // The datagram before the last carries 1 + (249,998 % 250) = 249, so applying the last
        // state visibly changes the parameter.
        const auto lastValue = 123;
        const auto lastText = stateDatagram (lastValue, lastComp);

        auto hub = KSW::UdpStreamHub::getInstance();
        // Watching the last text tells a kernel drop apart from a loss after the port's thread has
        // read the datagram.
        PortWitness witness (lastText);
        hub->addListener (bound.port, &witness);
        // The kernel's drop count is cumulative for the socket, so only the difference across the
        // flood is reported.
        const auto dropsBefore = kernelDropsOnPort (bound.port);

        std::atomic<bool> senderDone { false };
        std::atomic<int> sent { 0 };

        std::thread unit ([&]
        {
            juce::DatagramSocket socket;
            socket.bindToPort (0, unitAddress);
            const auto start = Clock::now();

            for (int i = 0; i < total; ++i)
            {
                // Paced to the rate: never ahead of the datagrams due by now.
                for (;;)
                {
                    // Datagrams due = elapsed µs × 50,000 / 10⁶: after 1,000 µs, 50 are due, so
                    // datagrams 0 to 49 go at once and datagram 50 waits in 200 µs sleeps.
                    const auto due = (double) std::chrono::duration_cast<std::chrono::microseconds> (Clock::now() - start).count()
                                     * floodRatePerSecond / 1.0e6;

                    if ((double) i < due)
                        break;

                    std::this_thread::sleep_for (std::chrono::microseconds (200));
                }

                const auto text = i == total - 1 ? lastText : stateDatagram (1 + (i % 250), i);
                socket.write ("127.0.0.1", bound.port, text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
                ++sent;
            }

            senderDone = true;
        });

        // Meanwhile the message thread runs, and is asked every 10 ms how
        // long a message waits before it runs.
        auto nextProbe = Clock::now();
        // Held by shared pointers so that each posted callback keeps its own reference to the
        // counter and the results.
        auto pending = std::make_shared<std::atomic<int>> (0);
        auto recorded = std::make_shared<std::vector<double>>();
        const auto floodStart = Clock::now();

        while (! senderDone)
        {
            // At most one probe is outstanding; the next is posted only after the previous one has
            // run and at least 10 ms after it was posted.
            if (Clock::now() >= nextProbe && pending->load() == 0)
            {
                ++*pending;
                juce::MessageManager::callAsync ([pending, recorded, postedAt = Clock::now()]
                {
                    // The delay from posting to running is how long a message waited on the
                    // message thread.
                    recorded->push_back (msSince (postedAt, Clock::now()));
                    --*pending;
                });
                nextProbe = Clock::now() + std::chrono::milliseconds (10);
            }

            if (! juce::dispatchNextMessageOnSystemQueue (true))
                std::this_thread::yield();
        }

        unit.join();
        const auto floodMs = msSince (floodStart, Clock::now());

        // Both the comp and the parameter must show the last state; another state applied after it
        // would fail the check.
        const auto lastApplied = pumpUntil ([&]
        {
            return (int) bound.processor.valueTreeState.state[ids::COMP] == lastComp && bound.valueOf ("3") == (float) lastValue;
        }, 2000);

        // A further 500 ms of dispatching lets queued work finish before memory is read again.
        pumpUntil ([] { return false; }, 500);
        const auto memoryAfter = residentMiB();
        // Removed before the counter goes out of scope at the end of this function.
        bound.processor.valueTreeState.state.removeListener (&counter);

        const auto kernelDrops = kernelDropsOnPort (bound.port) - dropsBefore;
        hub->removeListener (bound.port, &witness);

        std::printf ("flood from the bound unit: %d datagrams in %.0f ms (%.0f per second)\n",
                     sent.load(), floodMs, sent.load() * 1000.0 / floodMs);
        std::printf ("%-58s %10d\n", "  datagrams read by the port's thread", witness.delivered.load());
        std::printf ("%-58s %10ld\n", "  datagrams dropped by the kernel (socket buffer full)", kernelDrops);
        std::printf ("%-58s %10d\n", "  states taken in by the message thread (superseded dropped)", counter.applied);
        std::printf ("%-58s %10.3f MiB\n", "  resident memory before", memoryBefore);
        std::printf ("%-58s %10.3f MiB\n", "  resident memory after", memoryAfter);
        printFigure ("  resident memory growth", memoryAfter - memoryBefore, "MiB", "<=", floodMemoryGrowthBoundMiB);
        std::printf ("%-58s %10zu\n", "  message-thread probes", recorded->size());
        std::printf ("%-58s %10.3f ms\n", "  message-thread latency p50", percentile (*recorded, 0.50));
        printFigure ("  message-thread latency p99", percentile (*recorded, 0.99), "ms", "<=", floodLatencyP99BoundMs);
        std::printf ("%-58s %10.3f ms\n", "  message-thread latency max", percentile (*recorded, 1.0));
        // When the port's thread never read the last datagram, the last state could not have been
        // applied, so no verdict is printed.
        if (! witness.sawWatched)
            std::printf ("%-58s %10s (the kernel dropped the last datagram; no figure)\n", "  last state sent is the state applied", "-");
        else
            std::printf ("%-58s %10s (bound: yes) %s\n", "  last state sent is the state applied", lastApplied ? "yes" : "no",
                         lastApplied ? "ok" : "OVER BOUND");
    }
} // namespace

int main()
{
    // Sets up the message manager on this thread, which every dispatch and callAsync above relies
    // on.
    const juce::ScopedJuceInitialiser_GUI juce;

    measureDatagramToParameterLatency();
    // Runs on a fresh processor of its own, after the latency processor has been destroyed.
    measureFlood();
    return 0;
}
