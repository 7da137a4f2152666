// The churn soak: 16 plug-in instances in one process while three simulated
// units appear, vanish, hang mid-request, restart on a new stream port and
// come back, and a scripted user rescans, identifies, loads presets,
// switches units, toggles the host's bypass and reopens projects. A host's
// audio thread runs blocks through every instance all along.
//
//     churn_soak [seconds (default 60)] [seed (default: from the clock)]
//
// The seed is printed; the same seed gives the same script (the units' and
// the network's timing still differ from run to run). At the end it checks
// and prints, and exits with 1 when one of them fails:
//   - it did not crash (it got to the end);
//   - resident memory after warm-up stays within a growth bound (16 MiB;
//     judged in builds without AddressSanitizer, whose quarantine grows);
//   - no thread is left behind once every instance is gone;
//   - every instance is bound to the unit whose settings it holds (the
//     unit it first bound, or the one a switch to which was answered), and
//     no instance was seen bound to another one during the run;
//   - every restored project's values reached their own unit (or still wait
//     for it) and no other unit: each restore marks control 1 with a value
//     nothing else sends, and the units log every request they are sent;
//   - the longest time the message thread was held by our code (bound
//     50 ms): a message posted every 2 ms, the wait of each, less the time
//     the message thread waited for a processor (the machine's share, from
//     the scheduler's own account). A long wait has the message thread's
//     stack taken and printed.
//
// Editors are opened once, to start the link as a host's first editor does,
// and closed again; the link keeps running. After the run every unit comes
// back, the instances get two attempt intervals to settle, and instances
// whose restored values wait while bound (they go out with the next
// binding) are rescanned once.
//
// Units live on loopback addresses; several instances find them through
// their announcements. It enters a private network namespace itself when it
// may (root) and refuses to run when it can see a real network; run it as
// scripts/run-soak.sh does, or like the tests:
//     scripts/in-private-network.sh build/benchmarks/churn_soak 60

#include "benchmarks/BenchmarkSupport.h"
#include "modules/ksw_broadcast/DeviceList.h"
#include "plugin/presets/PresetManager.h"
#include "tests/core/DeviceLinkTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
 // GCC announces AddressSanitizer through __SANITIZE_ADDRESS__ and Clang through __has_feature.
 // Either sets the flag to 1; otherwise it falls back to 0 below. memoryVerdict skips the memory
 // bound when the flag is 1.
 #define HALVORA_SOAK_UNDER_ASAN 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer)
  #define HALVORA_SOAK_UNDER_ASAN 1
 #endif
#endif

#ifndef HALVORA_SOAK_UNDER_ASAN
 #define HALVORA_SOAK_UNDER_ASAN 0
#endif

namespace
{
    using namespace DeviceLinkTest;
    using BenchmarkSupport::MessageThreadWatch;
    using TestSupport::SimUnitOptions;
    using Outcome = PluginProcessor::ConnectOutcome;

    constexpr int numInstances = 16;
    // Restored instances are indexes 0 to numRestored - 1. userStep picks its "free" instance for
    // preset loads and device switches from numRestored upward, so a restored instance keeps its
    // project's unit.
    constexpr int numRestored = 4;        // instances 0 to 3 hold a restored project
    constexpr int numUnits = 3;
    // startUnits needs this many distinct free ports. A restart picks a port other than the
    // current one, which takes at least two.
    constexpr int numStreamPorts = 4;     // the ports a restarted unit picks from
    constexpr int numPresets = 3;
    // A marker carries the restore number in hundredths. Restore 100 of instance 1 would give
    // 102.00, which reads back as instance 2, restore 0. Capping at 99 keeps every marker readable
    // by markerOf.
    constexpr int maximumRestoresPerInstance = 99;

    // Both the MessageThreadWatch bound and the verdict's pass mark, compared with the wait less
    // the time spent waiting for a processor.
    constexpr double messageThreadBoundMs = 50.0;
    // Compared with the longest time Instances::close took for one instance in destroyInstances.
    constexpr double shutdownBoundMs = 1000.0;

    // A message that has waited this long has the message thread's stack taken.
    constexpr double stallSampleAfterMs = 35.0;

    // Resident memory may grow this much from the end of the warm-up to the
    // end of the run: room for the allocator's and the framework's caches,
    // far below what a leak per request, datagram or action adds up to over
    // minutes.
    constexpr double memoryGrowthBoundMiB = 16.0;

    // The end: every unit back; the instances find theirs within two attempts.
    constexpr int settleLimitMs = 2 * nextAttemptMs;

    // Serial i goes with SimulatedUnit::loopbackAddress(i) in startUnits. Restored instance i
    // holds the project of unit i % numUnits.
    const char* const serials[numUnits] = { "3000000011", "3000000022", "3000000033" };

    // msSince comes from the test support and returns milliseconds.
    double secondsSince (Clock::time_point start) { return msSince (start) / 1000.0; }

    std::string format (const char* pattern, double value)
    {
        // snprintf truncates anything longer than 63 characters, which the short patterns used
        // here do not reach.
        char text[64];
        std::snprintf (text, sizeof (text), pattern, value);
        return text;
    }

    //==============================================================================
    // A restored project: its unit's serial and values that tell which
    // restore they came from. Control 1 carries the marker 100 + instance +
    // restore/100, a value nothing else in the run ever sends; the others
    // are fixed per instance.
    std::map<std::string, double> projectValues (int instance, int restore)
    {
        // Example for instance 2, restore 7: control 0 is 1, control 1 is 102.07, and control 3 is
        // 10 * 3 + 2 + 0.5 = 32.5. Controls 2 to 7 stay between 20.5 and 73.5. Preset values stay
        // at 37 or below. Neither range reaches the (100, 104) band of the markers.
        std::map<std::string, double> values;
        values["0"] = restore % 2;
        values["1"] = 100.0 + instance + restore / 100.0;

        for (int control = 2; control <= 7; ++control)
            values[std::to_string (control)] = 10.0 * control + instance + 0.5;

        values["hlv_style_green"] = 0.0;
        return values;
    }

    // The (instance, restore) a control-1 value marks, if it is a marker.
    std::optional<std::pair<int, int>> markerOf (double value)
    {
        // The lower limit drops 100.00, which would decode as restore 0 of instance 0. The upper
        // limit drops anything that would decode to an instance numRestored or above.
        if (value <= 100.005 || value >= 100.0 + numRestored)
            return std::nullopt;

        // Example: 102.07 gives (2.07 * 100) = 206.99999…, which rounds to 207, so instance 207 /
        // 100 = 2 and restore 207 % 100 = 7. lround absorbs the floating-point error that
        // truncation would turn into 206.
        const auto hundredths = static_cast<long> (std::lround ((value - 100.0) * 100.0));
        const int instance = static_cast<int> (hundredths / 100);
        const int restore = static_cast<int> (hundredths % 100);

        // Rebuilding the marker and comparing within 0.004 rejects values that lie between
        // markers. For example, 101.555 rounds to 156 but differs from 101.56 by 0.005.
        if (restore == 0 || std::fabs (value - (100.0 + instance + restore / 100.0)) > 0.004)
            return std::nullopt;

        return std::make_pair (instance, restore);
    }

    std::map<std::string, double> presetValues (int preset)
    {
        // Example, preset 2: control 0 is 0, controls 1 to 7 are 21 to 27, and hlv_style_green is
        // 2 % 2 = 0.
        std::map<std::string, double> values { { "0", 0.0 }, { "hlv_style_green", preset % 2 } };

        for (int control = 1; control <= 7; ++control)
            values[std::to_string (control)] = 10.0 * preset + control;

        return values;
    }

    juce::String presetName (int preset) { return "Soak " + juce::String (preset); }

    // The control pairs of a "/knob?c/v/c/v" request target.
    std::map<std::string, double> knobPairsOf (const std::string& target)
    {
        // Example: "/knob?1/102.07/3/32.5" gives {1: 102.07, 3: 32.5}. A target without '?' gives
        // an empty map. A trailing id without a value is dropped. A value that is not a number
        // reads as 0 through atof.
        std::map<std::string, double> pairs;
        const auto query = target.find ('?');

        if (query == std::string::npos)
            return pairs;

        std::vector<std::string> parts;
        std::stringstream stream (target.substr (query + 1));

        for (std::string part; std::getline (stream, part, '/');)
            parts.push_back (part);

        for (size_t i = 0; i + 1 < parts.size(); i += 2)
            pairs[parts[i]] = std::atof (parts[i + 1].c_str());

        return pairs;
    }

    // True only when the sent pairs match every expected control within 0.004 and hold no other
    // id. hlv_style_green is skipped in the loop. The size check subtracts one for it, which
    // relies on both value makers always including it.
    bool sameValues (const std::map<std::string, double>& sent, const std::map<std::string, double>& expected)
    {
        for (const auto& [id, value] : expected)
        {
            if (id == "hlv_style_green")
                continue;

            const auto it = sent.find (id);

            if (it == sent.end() || std::fabs (it->second - value) > 0.004)
                return false;
        }

        return sent.size() == expected.size() - 1;
    }

    //==============================================================================
    struct UnitInfo
    {
        std::string address;
        std::string serial;
    };

    // What the script expects of every instance and has done to it.
    struct Model
    {
        // The script's expectation for one instance. held is set by the first binding
        // watchBindings sees, by an answered switch, or up front for a restored instance. While
        // switchesOut is above zero, the binding checks for the instance are suspended.
        struct Instance
        {
            bool restored = false;
            int projectUnit = -1;         // restored: the unit whose project it holds
            std::string held;             // the serial it should hold; "" until it first binds
            int switchesOut = 0;          // device switches not answered yet
            int restores = 0;
            Clock::time_point bypassUntil {};

            // What the script did to it and what became of its binding, for the report.
            std::vector<std::string> history;
            std::string lastSeenBinding;
        };

        // One call to reopenProject. time bounds the search for a delivering request in
        // checkRestores. noteRestoreProgress sets cleared only after seenPending, so a restore
        // never seen waiting is never marked cleared.
        struct Restore
        {
            int instance = 0;
            int number = 0;
            int unit = 0;
            std::map<std::string, double> values;
            Clock::time_point time;
            double atSeconds = 0.0;       // from the start of the program
            bool whileBound = false;

            // Whether the instance was seen waiting with these values, and
            // seen letting go of them (its push went out then).
            bool seenPending = false;
            bool cleared = false;
            double clearedAtSeconds = 0.0;
        };

        // A value of a restored instance changed while its restored values
        // waited for their unit.
        struct Alteration
        {
            int instance = 0;
            int restore = 0;
            std::string id;
            float value = 0.0f;
            bool bound = false;
            std::string deviceIp;
        };

        // Filled by startUnits in unit order. An index here is the unit number used by projectUnit
        // and Restore::unit.
        std::vector<UnitInfo> units;
        std::vector<Instance> instances = std::vector<Instance> (numInstances);
        std::vector<Restore> restores;
        std::vector<Alteration> alterations;
        // Counted by the callbacks that connectToDevice calls back with an outcome.
        std::map<Outcome, int> switchOutcomes;

        // First sighting and count of each kind of wrong binding, per instance.
        std::map<std::string, std::pair<std::string, int>> violations;

        // Returns an empty string for an address that is no unit's. Any comparison with a held
        // serial then fails, so a binding to an unknown address is flagged.
        std::string serialAt (const std::string& address) const
        {
            for (const auto& unit : units)
                if (unit.address == address)
                    return unit.serial;

            return {};
        }

        std::string addressOf (const std::string& serial) const
        {
            for (const auto& unit : units)
                if (unit.serial == serial)
                    return unit.address;

            return {};
        }

        Clock::time_point start = Clock::now();

        // Stamps the entry in seconds since the model was made, for example "  12.34 s  rescan".
        void note (int instance, const std::string& text)
        {
            char stamp[32];
            std::snprintf (stamp, sizeof (stamp), "%7.2f s  ", msSince (start) / 1000.0);
            instances[(size_t) instance].history.push_back (stamp + text);
        }

        // The first sighting marks the instance's history there.
        void violation (int instance, const std::string& kind, const std::string& text)
        {
            // Keyed by kind plus instance, for example "bound3". The report looks for "bound" + i
            // and "saved" + i. The count grows on every sighting, while the text stays that of the
            // first.
            auto& entry = violations[kind + std::to_string (instance)];

            if (entry.second++ == 0)
            {
                entry.first = text;
                note (instance, "FIRST SIGHTING: " + text);
                // emplace keeps an existing entry, so the instance's first wrong sighting of any
                // kind stays the one its printed history centres on.
                firstSighting.emplace (instance, instances[(size_t) instance].history.size() - 1);
            }
        }

        // Instance -> index in its history of its first wrong sighting.
        std::map<int, size_t> firstSighting;
    };

    //==============================================================================
    // Changes of a restored instance's values while its restored values wait
    // for their unit: which ones came from anything but the restore itself.
    class RestoredValueWatch : private juce::AudioProcessorValueTreeState::Listener
    {
    public:
        // Listens to controls 0 to 7, the ids projectValues sets, through the instance's value
        // tree state. The destructor removes the same listeners.
        RestoredValueWatch (PluginProcessor& instanceToWatch, int instanceIndex, std::shared_ptr<Model> modelToFill)
            : instance (instanceToWatch), index (instanceIndex), model (std::move (modelToFill))
        {
            for (int control = 0; control <= 7; ++control)
                instance.valueTreeState.addParameterListener (juce::String (control), this);
        }

        ~RestoredValueWatch() override
        {
            for (int control = 0; control <= 7; ++control)
                instance.valueTreeState.removeParameterListener (juce::String (control), this);
        }

    private:
        // Ignores the audio thread's calls and any change made while no restore is pending. A
        // value that equals the latest restore's own value for that id is the restore being
        // applied and is not recorded.
        void parameterChanged (const juce::String& id, float value) override
        {
            // Only the message thread changes them in this program.
            if (! juce::MessageManager::existsAndIsCurrentThread() || ! instance.isRestorePending())
                return;

            const auto& restores = model->restores;
            const auto last = std::find_if (restores.rbegin(), restores.rend(), [this] (const auto& r) { return r.instance == index; });

            if (last == restores.rend())
                return;

            // The restore setting its own values.
            if (std::fabs (last->values.at (id.toStdString()) - value) < 0.004)
                return;

            // Records whether the instance was bound and which DEVICE_IP it had at that moment,
            // for the restore report's details.
            model->alterations.push_back ({ index, last->number, id.toStdString(), value, instance.isUnitBound(),
                                            textOf (instance, ids::DEVICE_IP) });
        }

        PluginProcessor& instance;
        const int index;
        std::shared_ptr<Model> model;
    };

    //==============================================================================
    // The units' life: on a thread of its own, so that the message thread
    // never waits for the simulated units' command channel. It alone talks
    // to the simulated units until it has ended.
    class UnitChurn
    {
    public:
        struct Summary
        {
            std::map<std::string, int> counts;     // what happened, how often
            std::vector<std::string> timeline;     // every command, with its time from the program's start
            std::vector<std::string> failedCommands;
        };

        // Each unit starts healthy, on the first stream port (the one startUnits gave every unit),
        // and takes its first step 2 to 6 s after construction.
        UnitChurn (SimulatedUnit& simToDrive, std::vector<UnitInfo> unitsToChurn, std::vector<int> portsToUse,
                   std::uint64_t seed, Clock::time_point start)
            : sim (simToDrive), ports (std::move (portsToUse)), random (seed), startTime (start)
        {
            for (auto& info : unitsToChurn)
                units.push_back ({ std::move (info), Phase::healthy, randomMs (2000, 6000), ports.front() });
        }

        // Joins the thread even if the owner never calls finish. After the first finish the thread
        // is no longer joinable, so a second call only sets the flag again.
        ~UnitChurn() { finish(); }

        void start()
        {
            // The thread runs run() until finish sets stopRequested.
            thread = std::thread ([this] { run(); });
        }

        // Ends the churn: every unit back on the network, no fault left.
        void finish()
        {
            {
                // Set under the mutex, so run's wait predicate cannot miss it between its check
                // and its sleep.
                const std::lock_guard<std::mutex> lock (mutex);
                stopRequested = true;
            }

            wake.notify_all();

            if (thread.joinable())
                thread.join();
        }

        // After finish().
        const Summary& summary() const { return result; }
        // The port each unit last moved to. It is read after finish, when the churn thread no
        // longer writes units.
        std::map<std::string, int> streamPorts() const
        {
            std::map<std::string, int> byAddress;

            for (const auto& unit : units)
                byAddress[unit.info.address] = unit.port;

            return byAddress;
        }

    private:
        enum class Phase { healthy, away, hung, restarting };

        struct Unit
        {
            UnitInfo info;
            Phase phase;
            Clock::time_point until;
            int port;
        };

        // A deadline between low and high milliseconds from now, both ends included, drawn from
        // the churn's own generator.
        Clock::time_point randomMs (int low, int high)
        {
            return Clock::now() + std::chrono::milliseconds (std::uniform_int_distribution<int> (low, high) (random));
        }

        // Counts the command under its kind and logs it with its time. It also keeps the command
        // as failed when the simulated units refuse it.
        void command (const std::string& line, const char* what)
        {
            ++result.counts[what];
            const auto at = format ("%7.2f s  ", secondsSince (startTime));
            result.timeline.push_back (at + line);

            if (! sim.run (line))
                result.failedCommands.push_back (at + line);
        }

        // A small state machine driven by deadlines. From healthy, a roll of 0 to 99 gives: vanish
        // for 30%, lasting 2 to 12 s; hang for 30%, lasting 2 to 10 s; restart on another port for
        // 25%, lasting 0.5 to 4 s; otherwise stay healthy for 3 to 8 s. Every other phase returns
        // to healthy for 4 to 15 s.
        void step (Unit& unit)
        {
            const auto& address = unit.info.address;

            switch (unit.phase)
            {
                case Phase::healthy:
                {
                    const int pick = std::uniform_int_distribution<int> (0, 99) (random);

                    if (pick < 30)
                    {
                        command ("down " + address, "vanish");
                        unit.phase = Phase::away;
                        unit.until = randomMs (2000, 12000);
                    }
                    else if (pick < 60)
                    {
                        // Mid-request: every page, or only the one a step of the link needs.
                        static const char* const pages[] = { "", " path=/info", " path=/dinfo", " path=/knob" };
                        // The empty entry makes every page hang; the others hang only the named
                        // path.
                        const auto page = pages[std::uniform_int_distribution<int> (0, 3) (random)];
                        command ("fault " + address + " silent" + page, "hang");
                        unit.phase = Phase::hung;
                        unit.until = randomMs (2000, 10000);
                    }
                    else if (pick < 85)
                    {
                        // Draws until the port differs from the current one, which ends because
                        // there are several distinct ports.
                        auto next = unit.port;

                        while (next == unit.port)
                            next = ports[(size_t) std::uniform_int_distribution<int> (0, (int) ports.size() - 1) (random)];

                        // A restart is a vanish plus a new stream port. The unit comes back with
                        // "up" in the restarting case, on that port.
                        command ("down " + address, "restart");
                        command ("port " + address + " " + std::to_string (next), "new stream port");
                        unit.port = next;
                        unit.phase = Phase::restarting;
                        unit.until = randomMs (500, 4000);
                    }
                    else
                    {
                        unit.until = randomMs (3000, 8000);
                    }

                    break;
                }

                case Phase::away:
                case Phase::restarting:
                    command ("up " + address, "return");
                    unit.phase = Phase::healthy;
                    unit.until = randomMs (4000, 15000);
                    break;

                case Phase::hung:
                    command ("fault " + address + " clear", "hang ends");
                    unit.phase = Phase::healthy;
                    unit.until = randomMs (4000, 15000);
                    break;
            }
        }

        // The mutex is released while stepping, so finish can set the flag during slow commands.
        // wait_for polls every 100 ms and returns at once on a stop. After the loop, every hung
        // unit has its fault cleared and every absent unit comes back, so the settle phase finds
        // all three on the network.
        void run()
        {
            std::unique_lock<std::mutex> lock (mutex);

            while (! stopRequested)
            {
                lock.unlock();

                for (auto& unit : units)
                    if (Clock::now() >= unit.until)
                        step (unit);

                lock.lock();
                wake.wait_for (lock, std::chrono::milliseconds (100), [this] { return stopRequested; });
            }

            lock.unlock();

            for (auto& unit : units)
            {
                if (unit.phase == Phase::hung)
                    command ("fault " + unit.info.address + " clear", "hang ends");
                else if (unit.phase != Phase::healthy)
                    command ("up " + unit.info.address, "return");

                unit.phase = Phase::healthy;
            }

        }

        SimulatedUnit& sim;
        const std::vector<int> ports;
        std::mt19937_64 random;
        const Clock::time_point startTime;
        std::vector<Unit> units;
        Summary result;

        std::mutex mutex;
        std::condition_variable wake;
        bool stopRequested = false;
        std::thread thread;
    };

    //==============================================================================
    // The host's audio thread: blocks through every instance, bypassed or not
    // as the script says.
    class AudioThread
    {
    public:
        // prepareToPlay runs on the constructing thread before the audio thread starts calling
        // blocks. 2667 µs between passes is 128 samples at 48 kHz (128 / 48000 s ≈ 2.667 ms). Each
        // instance gets a cleared buffer, so its input is silence.
        explicit AudioThread (std::vector<PluginProcessor*> instancesToRun)
            : instances (std::move (instancesToRun)), bypassed (instances.size())
        {
            for (auto* instance : instances)
                instance->prepareToPlay (48000.0, 128);

            thread = std::thread ([this]
            {
                // One 2 × 128 buffer, reused by all instances on every pass.
                juce::AudioBuffer<float> buffer (2, 128);
                juce::MidiBuffer midi;

                while (! stop)
                {
                    for (size_t i = 0; i < instances.size(); ++i)
                    {
                        buffer.clear();

                        if (bypassed[i])
                            instances[i]->processBlockBypassed (buffer, midi);
                        else
                            instances[i]->processBlock (buffer, midi);
                    }

                    std::this_thread::sleep_for (std::chrono::microseconds (2667));
                }
            });
        }

        ~AudioThread() { end(); }

        // Called explicitly before the instances are closed. The destructor calls it again, which
        // then finds nothing to join.
        void end()
        {
            stop = true;

            if (thread.joinable())
                thread.join();
        }

        void setBypassed (size_t index, bool on) { bypassed[index] = on; }
        bool isBypassed (size_t index) const { return bypassed[index]; }

    private:
        std::vector<PluginProcessor*> instances;
        // Sized once in the constructor. Atomics cannot be moved, so the vector is never resized.
        // The message thread writes it and the audio thread reads it.
        std::vector<std::atomic<bool>> bypassed;
        std::atomic<bool> stop { false };
        std::thread thread;
    };

    //==============================================================================
    struct Verdicts
    {
        bool allPassed = true;

        // A single failed line keeps allPassed false for the rest of the run. The columns are
        // padded so the checks line up.
        void line (const std::string& what, const std::string& figure, const std::string& bound, bool passed)
        {
            allPassed = allPassed && passed;
            std::printf ("  %-44s %-34s %-36s %s\n", what.c_str(), figure.c_str(), bound.c_str(), passed ? "ok" : "FAILED");
        }
    };

    using BenchmarkSupport::medianOf;

    //==============================================================================
    class Soak
    {
    public:
        // The script draws from seed. UnitChurn gets seed XORed with a fixed constant, so the
        // units' life and the user's steps come from separate streams, and both repeat for the
        // same seed.
        Soak (int durationSeconds, std::uint64_t seedToUse) : seconds (durationSeconds), seed (seedToUse), random (seed) {}

        // Returns 2 when the units cannot start, 1 when any check fails and 0 otherwise.
        int run()
        {
            std::printf ("churn soak: %d instances, %d units, %d s, seed %llu\n", numInstances, numUnits, seconds,
                         static_cast<unsigned long long> (seed));

            if (! startUnits())
                return 2;

            // Warming up before the first thread snapshot puts the framework's lasting threads in
            // the "before" set, so the final check sees only threads the instances leave behind.
            warmUpFramework();
            threadsBefore = BenchmarkSupport::threadsOfThisProcess();

            createInstances();

            // install records the calling thread, here the message thread, as the one to signal.
            // It must precede a watch that samples stacks.
            BenchmarkSupport::MessageThreadSampler::install();
            auto watch = std::make_unique<MessageThreadWatch> (messageThreadBoundMs, stallSampleAfterMs);
            watchInUse = watch.get();

            soakStart = Clock::now();
            // The churn gets its own copy of the units list, so the churn thread never reads the
            // model.
            UnitChurn churn (sim, model->units, streamPorts, seed ^ 0x9e3779b97f4a7c15ull, model->start);
            AudioThread audio (pointers);
            // bypassForAWhile and endBypasses reach the audio thread through this pointer. It is
            // cleared before the AudioThread goes out of scope.
            audioThread = &audio;

            // Measuring starts before the churn does, so holds from the very first unit change
            // count.
            watch->measure (true);
            churn.start();
            runScript();
            // This order is required: endOfScript brings every unit back, settle waits for the
            // bindings, and flushPendingRestores pushes values still waiting while bound.
            endOfScript (churn);
            settle();
            flushPendingRestores();

            // The last requests of the bindings just made go out.
            TestSupport::pumpFor (1000);
            // Measuring stops before the checks and the shutdown, so closing instances is judged
            // by its own bound and not by the hold bound.
            watch->measure (false);

            noteRestoreProgress();
            const auto wrongBindingsDuringRun = model->violations;
            const auto ports = churn.streamPorts();
            const auto finalBindings = checkBindings (ports);
            const auto hubThreads = receivingThreadsPerPort();

            // The audio thread must stop calling processBlock before destroyInstances closes the
            // instances it points to.
            audio.end();
            audioThread = nullptr;
            const auto shutdownTimes = destroyInstances();

            // The results are copied out before the watch is destroyed. watchInUse is cleared
            // first, so nothing labels a watch that is gone.
            const auto longestHolds = watch->longest();
            const auto longestHoldMs = watch->longestByCodeMs();
            const auto longestWallMs = watch->longestWallMs();
            const auto holdsTimed = watch->numTimed();
            const auto holdsOverBound = watch->numOverBound();
            watchInUse = nullptr;
            watch.reset();

            // Threads that end on their own after their owner let go get a moment.
            TestSupport::pumpFor (500);
            const auto threadsAfter = BenchmarkSupport::threadsOfThisProcess();

            const auto restoreReport = checkRestores();

            // Report.
            std::printf ("\nunits: %s\n", describe (churn.summary().counts).c_str());
            std::printf ("user:  %s (%d steps)\n", describe (actionCounts).c_str(), steps);
            std::printf ("switches answered: %d, no answer: %d, superseded: %d\n", model->switchOutcomes[Outcome::answered],
                         model->switchOutcomes[Outcome::noAnswer], model->switchOutcomes[Outcome::superseded]);

            for (const auto& failed : churn.summary().failedCommands)
                std::printf ("  simulated unit refused: %s\n", failed.c_str());

            std::printf ("longest message-thread call per user action: ");

            for (const auto& [action, ms] : actionMaxMs)
                std::printf ("%s %.1f ms; ", action.c_str(), ms);

            std::printf ("\nlongest message-thread holds (by our code = waited - waited for a processor):\n");
            // Stacks are matched to holds by the message number the watch tagged each sample with.
            const auto stacks = BenchmarkSupport::MessageThreadSampler::taken();

            for (const auto& hold : longestHolds)
            {
                std::printf ("  %.1f ms by our code (%.1f ms waited, %.1f ms of it for a processor) %.1f s into the soak, after \"%s\"\n",
                             hold.heldByCodeMs(), hold.ms, hold.waitingForCpuMs, hold.atSeconds, hold.during.c_str());

                for (const auto& sample : stacks)
                {
                    if (sample.tag != hold.message)
                        continue;

                    std::printf ("    message thread %.0f ms into it:\n", stallSampleAfterMs);

                    // At most 24 frames of each sample are printed.
                    for (size_t f = 0; f < sample.frames.size() && f < 24; ++f)
                        std::printf ("      %s\n", sample.frames[f].c_str());
                }
            }

            std::printf ("\nUDP hub threads per port at the end: %s (ports bound: %s)\n", describe (hubThreads).c_str(),
                         describePorts (ports).c_str());

            for (const auto& line : restoreReport.details)
                std::printf ("  %s\n", line.c_str());

            for (const auto& [key, entry] : wrongBindingsDuringRun)
                std::printf ("  %s (seen %d times)\n", entry.first.c_str(), entry.second);

            for (const auto& line : finalBindings.details)
                std::printf ("  %s\n", line.c_str());

            // The story of every instance that went wrong.
            for (int i = 0; i < numInstances; ++i)
            {
                const auto key = std::to_string (i);
                // An instance's history is printed if it had a wrong binding or saved serial
                // during the run, or is wrong at the end.
                const bool wrong = wrongBindingsDuringRun.count ("bound" + key) != 0 || wrongBindingsDuringRun.count ("saved" + key) != 0
                                || std::find (finalBindings.wrong.begin(), finalBindings.wrong.end(), i) != finalBindings.wrong.end();

                if (! wrong)
                    continue;

                const auto& history = model->instances[(size_t) i].history;
                std::printf ("  history of instance %d (%s; %zu entries, seconds from the program's start):\n", i,
                             model->instances[(size_t) i].restored ? "restored" : "free", history.size());

                // Around the first wrong sighting, and the end.
                std::set<size_t> shown;

                // Shows up to 30 entries before the first wrong sighting and 5 after it, plus the
                // last 25. The set merges overlaps, and "..." marks skipped stretches.
                if (const auto first = model->firstSighting.find (i); first != model->firstSighting.end())
                    for (size_t h = first->second > 30 ? first->second - 30 : 0; h < history.size() && h <= first->second + 5; ++h)
                        shown.insert (h);

                for (size_t h = history.size() > 25 ? history.size() - 25 : 0; h < history.size(); ++h)
                    shown.insert (h);

                size_t previous = 0;

                for (auto h : shown)
                {
                    if (h > previous + 1 || (previous == 0 && h > 0))
                        std::printf ("    ...\n");

                    std::printf ("    %s\n", history[h].c_str());
                    previous = h;
                }
            }

            std::printf ("units' timeline (seconds from the program's start):\n");

            for (const auto& line : churn.summary().timeline)
                std::printf ("    %s\n", line.c_str());

            std::printf ("\nchecks:\n");
            Verdicts verdicts;
            // Reaching this line is the evidence; a crash would have ended the process before any
            // verdict.
            verdicts.line ("ran to the end without a crash", "yes", "", true);
            memoryVerdict (verdicts);

            const auto extra = BenchmarkSupport::extraThreads (threadsBefore, threadsAfter);
            // extraThreads compares by name and count against the snapshot taken after the
            // framework's warm-up.
            verdicts.line ("threads before / after all instances went",
                           std::to_string (threadsBefore.size()) + " / " + std::to_string (threadsAfter.size()),
                           "none left behind (left: " + extra + ")", extra == "none");

            verdicts.line ("instances bound to the unit they hold", std::to_string (finalBindings.right) + " of " + std::to_string (numInstances),
                           "all, within " + std::to_string (settleLimitMs / 1000) + " s of the units' return",
                           finalBindings.right == numInstances);

            int wrongSightings = 0;

            for (const auto& [key, entry] : wrongBindingsDuringRun)
                wrongSightings += entry.second;

            verdicts.line ("sightings of an instance on a wrong unit", std::to_string (wrongSightings), "none", wrongSightings == 0);

            verdicts.line ("restored projects delivered to their unit",
                           std::to_string (restoreReport.delivered) + " of " + std::to_string (restoreReport.due)
                               + " (" + std::to_string (restoreReport.pending) + " still waiting)",
                           "all due ones; lost: " + std::to_string (restoreReport.lost), restoreReport.lost == 0);

            verdicts.line ("restored values sent to another unit", std::to_string (restoreReport.misdirected), "none",
                           restoreReport.misdirected == 0);

            verdicts.line ("message thread held by our code at most",
                           format ("%.1f ms", longestHoldMs) + format (" (%.1f ms waited)", longestWallMs),
                           format ("bound %.0f ms", messageThreadBoundMs) + " (" + std::to_string (holdsOverBound) + " of "
                               + std::to_string (holdsTimed) + " over)",
                           longestHoldMs <= messageThreadBoundMs);

            // An empty list (no instances closed) counts as 0 ms.
            const auto longestShutdown = shutdownTimes.empty() ? 0.0 : *std::max_element (shutdownTimes.begin(), shutdownTimes.end());
            verdicts.line ("closing an instance took at most", format ("%.1f ms", longestShutdown),
                           format ("bound %.0f ms", shutdownBoundMs), longestShutdown <= shutdownBoundMs);

            std::printf ("\nchurn soak (seed %llu): %s\n", static_cast<unsigned long long> (seed),
                         verdicts.allPassed ? "passed" : "FAILED");
            // The exit status scripts act on: 1 if any verdict line failed.
            return verdicts.allPassed ? 0 : 1;
        }

    private:
        //==============================================================================
        bool startUnits()
        {
            // A set, so a port returned twice counts once. It tries up to 50 times to collect
            // numStreamPorts distinct ports, which streamPorts then holds in ascending order.
            std::set<int> ports;

            for (int attempt = 0; attempt < 50 && (int) ports.size() < numStreamPorts; ++attempt)
                if (const auto port = SimulatedUnit::freeUdpPort(); port > 0)
                    ports.insert (port);

            if ((int) ports.size() < numStreamPorts)
            {
                std::fprintf (stderr, "Cannot find %d free UDP ports.\n", numStreamPorts);
                return false;
            }

            streamPorts.assign (ports.begin(), ports.end());

            SimulatedUnit::Options options;
            options.extraArguments = { "--quiet-stream" };
            // Lets the simulated units live 10 minutes beyond the soak's planned length.
            options.maximumLifetimeSeconds = seconds + 600;

            for (int i = 0; i < numUnits; ++i)
            {
                const auto address = SimulatedUnit::loopbackAddress (i);
                model->units.push_back ({ address, serials[i] });
                // Every unit shares unitHttpPort at its own loopback address and starts streaming
                // to the lowest of the found ports.
                options.units.push_back ({ address, serials[i], unitHttpPort, streamPorts.front(), "rate=10" });
            }

            if (! sim.start (options))
            {
                std::fprintf (stderr, "Cannot start the simulated units: %s\n", sim.error().c_str());
                return false;
            }

            return true;
        }

        // The framework makes some threads of its own for the first instance
        // and keeps them for the life of the process; they are no instance's.
        void warmUpFramework()
        {
            // One instance with its editor opened and closed, so the threads the framework keeps
            // for the process's life exist before threadsBefore is taken.
            Instances warmUp;
            auto& instance = warmUp.add();
            Instances::waitUntilReady (instance);
            warmUp.openEditor (instance);
            TestSupport::pumpFor (1000);
            warmUp.closeAll();
            TestSupport::pumpFor (500);
        }

        // The presets are saved from the first instance before any unit is bound. Each value
        // passes through convertTo0to1 because setValueNotifyingHost takes normalised values.
        void createInstances()
        {
            // The presets the user loads, saved before any unit is bound.
            auto& first = instances.add();
            pointers.push_back (&first);

            for (int preset = 1; preset <= numPresets; ++preset)
            {
                for (const auto& [id, value] : presetValues (preset))
                    if (auto* parameter = first.valueTreeState.getParameter (id))
                        parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float) value));

                first.presetManager->savePreset (presetName (preset));
            }

            while ((int) pointers.size() < numInstances)
                pointers.push_back (&instances.add());

            // A host opening a project: the restored instances get their
            // state before their editors open.
            for (int i = 0; i < numRestored; ++i)
            {
                // Project units by instance: 0 → unit 0, 1 → 1, 2 → 2, 3 → 0. held is fixed up
                // front because these instances must end on their project's unit.
                auto& entry = model->instances[(size_t) i];
                entry.restored = true;
                entry.projectUnit = i % numUnits;
                entry.held = serials[entry.projectUnit];
                // The watch exists before the first restore, so changes made while the first
                // restore's values wait are already recorded.
                restoredWatches.push_back (std::make_unique<RestoredValueWatch> (*pointers[(size_t) i], i, model));
                reopenProject (i);
            }

            // The first editor starts the link, which keeps running once it
            // has closed. The editors' own reactions to a churning link
            // (windows that report it) are the editor's tests' business.
            for (auto* instance : pointers)
            {
                Instances::waitUntilReady (*instance);
                // The editor is made and destroyed within each iteration.
                const std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditor());
            }
        }

        //==============================================================================
        // The scripted user, on the message thread.
        void runScript()
        {
            // The loop pumps messages in 10 ms slices. It samples memory every second, checks
            // bindings and ends due bypasses every 200 ms, and takes a user step 250 to 1250 ms
            // after the previous one. Steps are capped at seconds × 4 + 10, which is 250 for 60 s,
            // above the roughly 80 an average gap of 750 ms gives.
            const auto end = soakStart + std::chrono::seconds (seconds);
            const int maximumSteps = seconds * 4 + 10;
            auto nextStep = Clock::now() + std::chrono::milliseconds (1000);
            auto nextCheck = Clock::now();
            auto nextSample = Clock::now();

            while (Clock::now() < end)
            {
                TestSupport::pumpFor (10);
                const auto now = Clock::now();

                if (now >= nextSample)
                {
                    memorySamples.emplace_back (secondsSince (soakStart), BenchmarkSupport::residentBytes());
                    nextSample = now + std::chrono::seconds (1);
                }

                if (now >= nextCheck)
                {
                    watchBindings();
                    endBypasses (false);
                    nextCheck = now + std::chrono::milliseconds (200);
                }

                if (now >= nextStep && steps < maximumSteps)
                {
                    userStep();
                    ++steps;
                    nextStep = Clock::now() + std::chrono::milliseconds (pick (250, 1250));
                }
            }
        }

        int pick (int low, int high) { return std::uniform_int_distribution<int> (low, high) (random); }

        PluginProcessor& instance (int index) { return *pointers[(size_t) index]; }

        // Labelling the watch names any hold that happens during the call. The longest call per
        // action goes in the report.
        void timed (const std::string& action, const std::function<void()>& call)
        {
            ++actionCounts[action];
            watchInUse->setLabel (action);
            const auto start = Clock::now();
            call();
            auto& longest = actionMaxMs[action];
            longest = std::max (longest, msSince (start));
        }

        // Shares of the roll: rescan 12%, identify 12%, load preset 22%, switch 22%, bypass 20%,
        // reopen a project 12%. All three draws happen on every step, whatever the roll, so a seed
        // always yields the same sequence of draws.
        void userStep()
        {
            const int roll = pick (0, 99);
            const int any = pick (0, numInstances - 1);
            const int free = pick (numRestored, numInstances - 1);

            if (roll < 12)
            {
                model->note (any, "rescan");
                timed ("rescan", [&] { instance (any).rescanDevices(); });
            }
            else if (roll < 24)
            {
                model->note (any, "identify");
                timed ("identify", [&] { instance (any).startIdentifyBlink(); });
            }
            else if (roll < 46)
            {
                const auto preset = presetName (pick (1, numPresets));
                model->note (free, "load preset " + preset.toStdString());
                timed ("load preset", [&] { instance (free).presetManager->loadPreset (preset); });
            }
            else if (roll < 68)
                switchUnit (free);
            else if (roll < 88)
                bypassForAWhile (any);
            else
                reopenProject (pick (0, numRestored - 1));
        }

        // As the device menu offers them: the units the instance lists.
        void switchUnit (int index)
        {
            // Offers what the instance's own device list shows, less its current address. An entry
            // whose serial differs from the unit at that address is recorded as a "list" violation
            // and is not offered.
            auto& target = instance (index);
            const auto list = KSW::readDeviceList (rootOf (target).getChildWithName (ids::DEVICE_IP_LIST));
            const auto current = textOf (target, ids::DEVICE_IP);
            std::vector<KSW::DeviceListEntry> others;

            for (const auto& entry : list)
            {
                if (entry.ip.toStdString() == current)
                    continue;

                if (model->serialAt (entry.ip.toStdString()) != entry.serial.toStdString())
                    model->violation (index, "list", "instance " + std::to_string (index) + " lists "
                                      + entry.ip.toStdString() + " with serial " + entry.serial.toStdString());
                else
                    others.push_back (entry);
            }

            if (others.empty())
            {
                ++actionCounts["switch (nothing listed)"];
                return;
            }

            const auto chosen = others[(size_t) pick (0, (int) others.size() - 1)];
            // Raised before the request, so watchBindings suspends checks on this instance until
            // the callback lowers it again.
            ++model->instances[(size_t) index].switchesOut;
            model->note (index, "switch to " + chosen.ip.toStdString() + " (" + chosen.serial.toStdString() + ")");

            timed ("switch", [&]
            {
                // The model is captured by shared_ptr, so the callback keeps it alive whenever it
                // runs. Only an answered switch moves the instance's held serial.
                target.connectToDevice (chosen.ip, true, [model = model, index, serial = chosen.serial.toStdString()] (Outcome outcome)
                {
                    auto& entry = model->instances[(size_t) index];
                    --entry.switchesOut;
                    ++model->switchOutcomes[outcome];
                    model->note (index, std::string ("switch to ") + serial + ": "
                                            + (outcome == Outcome::answered ? "answered" : outcome == Outcome::noAnswer ? "no answer" : "superseded"));

                    if (outcome == Outcome::answered)
                        entry.held = serial;
                });
            });
        }

        void bypassForAWhile (int index)
        {
            auto& entry = model->instances[(size_t) index];

            // An instance already bypassed keeps its first deadline; a second roll does not extend
            // it.
            if (audioThread->isBypassed ((size_t) index))
                return;

            ++actionCounts["host bypass"];
            entry.bypassUntil = Clock::now() + std::chrono::milliseconds (pick (1000, 6000));
            audioThread->setBypassed ((size_t) index, true);
            model->note (index, "host bypass on");
        }

        // With all set, as at the end of the script, every bypass ends regardless of its deadline.
        // It does nothing once the audio thread is gone.
        void endBypasses (bool all)
        {
            if (audioThread == nullptr)
                return;

            for (int i = 0; i < numInstances; ++i)
            {
                if (audioThread->isBypassed ((size_t) i) && (all || Clock::now() >= model->instances[(size_t) i].bypassUntil))
                {
                    audioThread->setBypassed ((size_t) i, false);
                    model->note (i, "host bypass off");
                }
            }
        }

        // A host handing back a saved project, as when a project is reopened.
        void reopenProject (int index)
        {
            auto& entry = model->instances[(size_t) index];

            // Keeps the restore number within the two marker digits; see
            // maximumRestoresPerInstance.
            if (entry.restores >= maximumRestoresPerInstance)
                return;

            const int number = ++entry.restores;
            auto values = projectValues (index, number);
            auto& target = instance (index);
            const bool bound = target.isUnitBound();

            // Progress is noted before the new record is added, so the previous restore's cleared
            // state is settled while it is still the last one. It is noted again afterwards, to
            // catch the new values waiting at once.
            noteRestoreProgress();

            Model::Restore record;
            record.instance = index;
            record.number = number;
            record.unit = entry.projectUnit;
            record.values = values;
            record.time = Clock::now();
            record.atSeconds = secondsSince (model->start);
            record.whileBound = bound;
            model->restores.push_back (std::move (record));

            SavedProject project { serials[entry.projectUnit], std::move (values) };
            model->note (index, "reopen project " + std::to_string (number) + (bound ? " (bound)" : ""));

            // createInstances restores before a watch exists, so those first restores are not
            // timed.
            if (watchInUse != nullptr)
                timed (bound ? "reopen project (bound)" : "reopen project", [&] { Instances::restore (target, project); });
            else
                Instances::restore (target, project);

            noteRestoreProgress();
        }

        // Whether each restored instance still waits with its last restore's values.
        void noteRestoreProgress()
        {
            // Looks only at each restored instance's latest restore. A restore counts as cleared
            // only after it was first seen pending, and a cleared restore is not looked at again.
            for (int i = 0; i < numRestored; ++i)
            {
                auto& restores = model->restores;
                const auto last = std::find_if (restores.rbegin(), restores.rend(), [i] (const auto& r) { return r.instance == i; });

                if (last == restores.rend() || last->cleared)
                    continue;

                if (instance (i).isRestorePending())
                {
                    last->seenPending = true;
                }
                else if (last->seenPending)
                {
                    last->cleared = true;
                    last->clearedAtSeconds = secondsSince (model->start);
                }
            }
        }

        //==============================================================================
        // Bound instances must be on the unit they hold; free instances learn
        // theirs from their first binding, and change it only by a switch.
        void watchBindings()
        {
            noteRestoreProgress();

            for (int i = 0; i < numInstances; ++i)
            {
                auto& target = instance (i);
                auto& entry = model->instances[(size_t) i];
                const auto saved = target.getSavedSerial().toStdString();

                // Counts as linked only when the instance reports itself bound and its state tree
                // has CONNECTION set.
                const bool linked = target.isUnitBound() && static_cast<bool> (rootOf (target)[ids::CONNECTION]);
                const auto binding = (linked ? "bound to " : "not bound, DEVICE_IP ") + textOf (target, ids::DEVICE_IP)
                                   + ", saved serial " + saved + ", port " + textOf (target, ids::DEVICE_PORT)
                                   + (static_cast<bool> (rootOf (target)[ids::UDP_CONNECTED]) ? ", stream" : ", no stream");

                // Only changes are written to the history, so it does not grow every 200 ms.
                if (binding != entry.lastSeenBinding)
                {
                    entry.lastSeenBinding = binding;
                    model->note (i, binding);
                }

                // A free instance adopts the first saved serial it shows while no switch is
                // pending, and is held to it from then on.
                if (entry.held.empty() && entry.switchesOut == 0 && ! saved.empty())
                {
                    entry.held = saved;
                    model->note (i, "holds " + saved + " from now on");
                }

                if (entry.held.empty())
                    continue;

                const auto tag = "instance " + std::to_string (i);

                // Both checks are skipped while a switch is unanswered, because the instance may
                // then be moving between units.
                if (! saved.empty() && saved != entry.held && entry.switchesOut == 0)
                    model->violation (i, "saved",
                                      tag + " holds the settings of " + saved + ", expected " + entry.held);

                const auto boundSerial = model->serialAt (textOf (target, ids::DEVICE_IP));

                if (linked && boundSerial != entry.held && entry.switchesOut == 0)
                    model->violation (i, "bound", tag + " bound to " + textOf (target, ids::DEVICE_IP)
                                      + " (" + boundSerial + ") while it holds " + entry.held);
            }
        }

        //==============================================================================
        void endOfScript (UnitChurn& churn)
        {
            // All bypasses end and the churn thread returns every unit before it is joined.
            // unitsBack is the start of the settle time in the report.
            watchInUse->setLabel ("end of the script");
            endBypasses (true);
            churn.finish();
            unitsBack = Clock::now();
        }

        // An instance that never learned a serial passes when it is bound and streaming; otherwise
        // it must be bound to the address of its held serial.
        bool boundAsExpected (int index)
        {
            auto& target = instance (index);
            const auto& held = model->instances[(size_t) index].held;

            if (held.empty())
                return target.isUnitBound() && static_cast<bool> (rootOf (target)[ids::UDP_CONNECTED]);

            return isBoundTo (target, model->addressOf (held));
        }

        void settle()
        {
            watchInUse->setLabel ("settling");

            // Keeps checking bindings while waiting, so wrong sightings during settling are
            // recorded too. It gives up after settleLimitMs, and settledAfterMs then records how
            // far it got.
            pumpUntil ([&]
            {
                watchBindings();

                for (int i = 0; i < numInstances; ++i)
                    if (! boundAsExpected (i))
                        return false;

                return true;
            }, settleLimitMs);

            settledAfterMs = msSince (unitsBack);
        }

        // Values restored into a bound instance wait for its next binding.
        // A user's rescan brings that binding, as a lost unit would have.
        void flushPendingRestores()
        {
            // Only restored instances that are both waiting and bound are rescanned. Unbound ones
            // push their values with their next binding anyway.
            std::vector<int> waiting;

            for (int i = 0; i < numRestored; ++i)
                if (instance (i).isRestorePending() && instance (i).isUnitBound())
                    waiting.push_back (i);

            if (waiting.empty())
                return;

            watchInUse->setLabel ("rescans for restored values");

            for (auto i : waiting)
                instance (i).rescanDevices();

            // Waits at most one attempt interval for every rescanned instance to let go of its
            // values and be bound as expected.
            pumpUntil ([&]
            {
                noteRestoreProgress();

                for (auto i : waiting)
                    if (instance (i).isRestorePending() || ! boundAsExpected (i))
                        return false;

                return true;
            }, nextAttemptMs);

            flushedRestores = (int) waiting.size();
        }

        //==============================================================================
        struct BindingReport
        {
            int right = 0;
            std::vector<int> wrong;
            std::vector<std::string> details;
        };

        BindingReport checkBindings (const std::map<std::string, int>& unitPorts)
        {
            BindingReport report;

            for (int i = 0; i < numInstances; ++i)
            {
                auto& target = instance (i);
                const auto& held = model->instances[(size_t) i].held;

                // Counts an instance as right only if its binding matches and its saved serial
                // matches held as well.
                if (boundAsExpected (i) && (held.empty() || target.getSavedSerial().toStdString() == held))
                {
                    ++report.right;
                    continue;
                }

                report.wrong.push_back (i);
                report.details.push_back ("instance " + std::to_string (i) + " should hold " + (held.empty() ? "any unit" : held)
                                          + ": DEVICE_IP " + textOf (target, ids::DEVICE_IP) + ", saved serial "
                                          + target.getSavedSerial().toStdString() + ", bound "
                                          + (target.isUnitBound() ? "yes" : "no") + ", CONNECTION "
                                          + textOf (target, ids::CONNECTION) + ", UDP_CONNECTED "
                                          + textOf (target, ids::UDP_CONNECTED) + ", DEVICE_PORT "
                                          + textOf (target, ids::DEVICE_PORT) + " (" + textOf (target, ids::DEVICE_IP) + " streams to "
                                          + (unitPorts.count (textOf (target, ids::DEVICE_IP)) != 0
                                                 ? std::to_string (unitPorts.at (textOf (target, ids::DEVICE_IP))) : std::string ("-"))
                                          + "), parked " + (target.isParked() ? "yes" : "no")
                                          + ", reason \"" + textOf (target, ids::ARBITRATION_REASON) + "\"");
            }

            // The settle summary is placed first, ahead of the per-instance details.
            report.details.insert (report.details.begin(),
                                   "settled " + format ("%.1f s", settledAfterMs / 1000.0) + " after the units' return"
                                       + (flushedRestores > 0 ? "; rescanned " + std::to_string (flushedRestores)
                                                                    + " instance(s) whose restored values waited while bound"
                                                              : std::string()));
            return report;
        }

        std::map<std::string, int> receivingThreadsPerPort()
        {
            std::map<std::string, int> perPort;

            // Thread names start with "UDP Hub :", 9 characters; the rest is taken as the port
            // key.
            for (const auto& thread : BenchmarkSupport::threadsOfThisProcess())
                if (thread.name.rfind ("UDP Hub :", 0) == 0)
                    ++perPort[thread.name.substr (9)];

            return perPort;
        }

        //==============================================================================
        struct RestoreReport
        {
            int due = 0, delivered = 0, pending = 0, lost = 0, misdirected = 0;
            std::vector<std::string> details;
        };

        // Every restore's values, as the units logged the requests that
        // reached them (hung ones included: those reached the unit, which
        // then never answered).
        RestoreReport checkRestores()
        {
            RestoreReport report;
            // The units logged every request, so all /knob requests are collected once and
            // searched below.
            const auto requests = sim.events ([] (const SimEvent& e) { return e.kind == "http_request" && e.text ("path") == "/knob"; });

            // Marker values at any unit: the restore they came from must be that unit's.
            for (const auto& request : requests)
            {
                const auto pairs = knobPairsOf (request.text ("target"));
                const auto one = pairs.find ("1");

                if (one == pairs.end())
                    continue;

                if (const auto marker = markerOf (one->second))
                {
                    // The marker names the instance, and the instance's project unit is the only
                    // one its control-1 value may reach.
                    const auto expectedUnit = model->units[(size_t) model->instances[(size_t) marker->first].projectUnit];

                    if (request.unit != expectedUnit.address)
                    {
                        ++report.misdirected;
                        report.details.push_back ("restore " + std::to_string (marker->second) + " of instance "
                                                  + std::to_string (marker->first) + " sent to " + request.unit + ": "
                                                  + request.text ("target"));
                    }
                }
            }

            for (size_t k = 0; k < model->restores.size(); ++k)
            {
                const auto& restore = model->restores[k];
                const auto& unit = model->units[(size_t) restore.unit];
                // A restore is last when no later restore of the same instance follows it.
                const bool last = std::none_of (model->restores.begin() + (long) k + 1, model->restores.end(),
                                                [&] (const auto& later) { return later.instance == restore.instance; });

                // Delivered means the project's unit got a /knob request with exactly these values
                // at or after the restore was made.
                const auto delivery = std::find_if (requests.begin(), requests.end(), [&] (const SimEvent& e)
                {
                    return e.unit == unit.address && e.time() >= restore.time && sameValues (knobPairsOf (e.text ("target")), restore.values);
                });

                const auto tag = "restore " + std::to_string (restore.number) + " of instance " + std::to_string (restore.instance)
                               + (restore.whileBound ? " (made while bound)" : "");

                if (delivery != requests.end())
                {
                    ++report.due;
                    ++report.delivered;
                    continue;
                }

                // Replaced by a later restore before any unit took it: nothing was due.
                if (! last && ! restore.cleared)
                    continue;

                ++report.due;

                // Only the latest restore can still wait, and only if the instance still reports
                // pending values.
                if (last && ! restore.cleared && instance (restore.instance).isRestorePending())
                {
                    ++report.pending;
                    report.details.push_back (tag + " still waits for its unit");
                    continue;
                }

                // Counts changes to the values while they waited, to give a reason alongside the
                // lost restore.
                const auto altered = std::count_if (model->alterations.begin(), model->alterations.end(), [&] (const auto& a)
                {
                    return a.instance == restore.instance && a.restore == restore.number;
                });

                ++report.lost;
                report.details.push_back (tag + " at " + format ("%.1f s", restore.atSeconds) + " never reached " + unit.address
                                          + (restore.cleared ? " though the instance let go of it at " + format ("%.1f s", restore.clearedAtSeconds)
                                                             : std::string (" and no longer waits"))
                                          + (altered > 0 ? "; " + std::to_string (altered) + " of its values changed while it waited" : ""));
            }

            for (const auto& alteration : model->alterations)
                report.details.push_back ("instance " + std::to_string (alteration.instance) + ", restore "
                                          + std::to_string (alteration.restore) + ": control " + alteration.id
                                          + " became " + format ("%g", alteration.value) + " while the restored values waited ("
                                          + (alteration.bound ? "bound" : "unbound") + ", DEVICE_IP \"" + alteration.deviceIp + "\")");

            return report;
        }

        //==============================================================================
        std::vector<double> destroyInstances()
        {
            // The watches go first: they hold references to the instances and remove their
            // listeners from them in their destructors.
            restoredWatches.clear();

            std::vector<double> times;

            // Instances close newest first. close returns the milliseconds each one took, which
            // the shutdown verdict checks.
            while (! pointers.empty())
            {
                times.push_back (instances.close (*pointers.back()));
                pointers.pop_back();
            }

            return times;
        }

        // Warm-up is min(20, seconds / 3) and the window is min(5, seconds / 6). At 60 s, early
        // samples fall in 20–25 s and late ones in 55–60 s. Growth is the larger of the late
        // median and the post-warm-up peak, less the early median. An empty window fails the
        // check.
        void memoryVerdict (Verdicts& verdicts)
        {
            const double warmUpSeconds = std::min (20.0, seconds / 3.0);
            const double window = std::min (5.0, seconds / 6.0);
            std::vector<double> early, late;
            double peak = 0.0;

            for (const auto& [at, bytes] : memorySamples)
            {
                const auto mib = BenchmarkSupport::mebibytes (bytes);

                if (at >= warmUpSeconds && at < warmUpSeconds + window)
                    early.push_back (mib);

                if (at >= seconds - window)
                    late.push_back (mib);

                if (at >= warmUpSeconds)
                    peak = std::max (peak, mib);
            }

            const auto reference = medianOf (early);
            const auto final = medianOf (late);

            const auto figure = format ("%.1f", reference) + " -> " + format ("%.1f", final) + ", peak " + format ("%.1f", peak);

            // The sanitizer's allocator keeps freed memory in quarantine (256 MiB
            // by default) and grows until that is full; its leak check at exit
            // stands in for this one there.
           #if HALVORA_SOAK_UNDER_ASAN
            verdicts.line ("resident memory after warm-up (MiB)", figure, "not judged under AddressSanitizer", true);
           #else
            const auto growth = std::max (final, peak) - reference;
            verdicts.line ("resident memory after warm-up (MiB)", figure,
                           format ("growth <= %.0f MiB", memoryGrowthBoundMiB) + format (" after %.0f s", warmUpSeconds),
                           growth <= memoryGrowthBoundMiB && ! early.empty() && ! late.empty());
           #endif
        }

        // Gives "name count, name count" for any map of names to counts, or "none" when it is
        // empty.
        template <typename Map>
        static std::string describe (const Map& counts)
        {
            std::string text;

            for (const auto& [name, count] : counts)
                text += (text.empty() ? "" : ", ") + name + " " + std::to_string (count);

            return text.empty() ? "none" : text;
        }

        static std::string describePorts (const std::map<std::string, int>& byAddress)
        {
            std::string text;

            for (const auto& [address, port] : byAddress)
                text += (text.empty() ? "" : ", ") + address + " -> " + std::to_string (port);

            return text;
        }

        //==============================================================================
        const int seconds;
        const std::uint64_t seed;
        std::mt19937_64 random;

        TestSupport::TemporaryUserFolders folders;
        // Puts the simulated units' HTTP port into the instances' environment for the whole of the
        // soak.
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort) };

        // Shared with the restored-value watches and the switch callbacks, so they can still write
        // to it whenever they run.
        std::shared_ptr<Model> model = std::make_shared<Model>();
        std::vector<int> streamPorts;

        // Declared before the instances: units outlive the instances that talk to them.
        SimulatedUnit sim;
        Instances instances;
        std::vector<PluginProcessor*> pointers;
        std::vector<std::unique_ptr<RestoredValueWatch>> restoredWatches;

        // Null outside the measured run, which tells reopenProject not to time its call.
        MessageThreadWatch* watchInUse = nullptr;
        AudioThread* audioThread = nullptr;

        std::vector<BenchmarkSupport::ThreadEntry> threadsBefore;
        // Pairs of seconds since soakStart and resident bytes, sampled once a second by runScript.
        std::vector<std::pair<double, long long>> memorySamples;
        std::map<std::string, int> actionCounts;
        std::map<std::string, double> actionMaxMs;
        int steps = 0;
        // Reset in run just before the churn starts. Memory sample times count from here.
        Clock::time_point soakStart = Clock::now();
        Clock::time_point unitsBack;
        double settledAfterMs = 0.0;
        int flushedRestores = 0;
    };
} // namespace

int main (int argc, char** argv)
{
    // Runs before JUCE or any other code makes a thread, so every thread starts in the private
    // namespace.
    BenchmarkSupport::enterPrivateNetwork();

    // Checked whether or not the namespace was entered, so a run without root still refuses a real
    // network.
    if (! BenchmarkSupport::onlyLoopbackIsUp())
    {
        std::fprintf (stderr, "Refusing to run: this process can reach a real network.\n");
        return 2;
    }

    const int seconds = argc > 1 ? std::atoi (argv[1]) : 60;
    // Without a second argument the seed comes from the clock. It is printed at the start, so a
    // run can be repeated.
    const auto seed = argc > 2 ? std::strtoull (argv[2], nullptr, 10)
                               : static_cast<std::uint64_t> (std::chrono::system_clock::now().time_since_epoch().count());

    // atoi gives 0 for text that is not a number, which this check rejects.
    if (seconds < 10 || seconds > 24 * 3600)
    {
        std::fprintf (stderr, "usage: %s [seconds, 10 to 86400; default 60] [seed]\n", argv[0]);
        return 2;
    }

    ::setenv ("DISPLAY", hiddenEditorDisplay, 1);
    // Line buffering makes each printed line appear at once, even when the output is piped to a
    // file.
    std::setvbuf (stdout, nullptr, _IOLBF, 0);

    // JUCE must be initialised before Soak is built, because its members make plug-in instances
    // and their message-thread work.
    const juce::ScopedJuceInitialiser_GUI juceSystem;
    return Soak (seconds, seed).run();
}
