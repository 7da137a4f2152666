/*
 * Tests AudioThreadHandOff, where an audio thread stores control values and bypass edges and a
 * relay thread calls each instance's wake callback so another thread can drain them. The drain
 * helper calls beginDrain, then takeControls, then takeBypassEdge. Direct tests check that one
 * drain sees only the latest value per control, that nothing is taken twice, that out-of-range
 * indices are refused, that a destroyed instance's callback is never called, and that the relay
 * runs only while some hand-off exists. The fixture tests go through PluginProcessor and a
 * simulated unit, checking that automation set on a non-message thread between processBlock calls
 * reaches the unit as knob queries.
 */
#include <gtest/gtest.h>

#include "plugin/core/AudioThreadHandOff.h"
#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/support/MessagePump.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SimulatedUnit.h"
#include "tests/support/TemporaryUserFolders.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace
{
    using KSW::AudioThreadHandOff;

    // Valid control indices run from 0 to numControls - 1; storeControl returns false outside that
    // range.
    constexpr int numControls = AudioThreadHandOff::numControls;

    // Only catches a wake or a request that never comes.
    constexpr int generousMs = 10000;

    // Waits, bounded, with no message loop: the relay calls from its own thread.
    template <typename Condition>
    bool waitFor (Condition&& condition, int timeoutMs = generousMs)
    {
        // Once past the deadline the condition is checked one last time, so one that became true
        // at the last moment still passes.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() >= deadline)
                return condition();

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        return true;
    }

    // One hand-off and what a drain of it finds.
    struct Drained
    {
        // Pairs in the order takeControls reports them; the first test expects ascending index
        // order.
        std::vector<std::pair<int, float>> controls;
        bool bypassEdge = false;
    };

    Drained drain (AudioThreadHandOff& handOff)
    {
        Drained found;
        // Every drain in these tests calls beginDrain before taking anything.
        handOff.beginDrain();
        handOff.takeControls ([&found] (int index, float value) { found.controls.emplace_back (index, value); });
        // The edge is a single flag: any number of edges noted between drains reads as one true.
        found.bypassEdge = handOff.takeBypassEdge();
        return found;
    }

    //==============================================================================
    TEST (AudioHandOff, OneDrainSeesTheLatestValueOfEveryControlAndOneEdge)
    {
        // The callback runs on the relay thread, hence the atomic counter.
        std::atomic<int> wakes { 0 };
        AudioThreadHandOff handOff ([&wakes] { ++wakes; });

        constexpr int rounds = 5000;

        std::thread audio ([&handOff]
        {
            for (int round = 1; round <= rounds; ++round)
            {
                // Each round overwrites every control, so after round 5000 control i holds 50000 +
                // i, control 3 for instance 50003.
                for (int index = 0; index < numControls; ++index)
                    handOff.storeControl (index, (float) (round * 10 + index));

                handOff.noteBypassEdge();
            }
        });
        audio.join();

        // At least one wake from these stores must come before the drain, as on the message
        // thread.
        ASSERT_TRUE (waitFor ([&] { return wakes.load() > 0; }));

        const auto found = drain (handOff);
        // One entry per control despite 5000 stores to each: only the latest value is kept.
        ASSERT_EQ (found.controls.size(), (size_t) numControls);

        for (int index = 0; index < numControls; ++index)
        {
            EXPECT_EQ (found.controls[(size_t) index].first, index);
            EXPECT_EQ (found.controls[(size_t) index].second, (float) (rounds * 10 + index));
        }

        EXPECT_TRUE (found.bypassEdge);

        // Everything was taken by that one drain.
        const auto again = drain (handOff);
        EXPECT_TRUE (again.controls.empty());
        EXPECT_FALSE (again.bypassEdge);

        // Only controls the unit has are handed over.
        EXPECT_FALSE (handOff.storeControl (-1, 1.0f));
        // numControls is one past the last index, just as -1 is one before the first; refused
        // stores leave nothing to take.
        EXPECT_FALSE (handOff.storeControl (numControls, 1.0f));
        EXPECT_TRUE (drain (handOff).controls.empty());
    }

    // Draining while the audio thread stores: no drain ever sees an older
    // value after a newer one, and every wake leads to the latest value.
    TEST (AudioHandOff, DrainsDuringStoresNeverGoBackAndEndOnTheLatestValue)
    {
        std::atomic<int> wakes { 0 };
        AudioThreadHandOff handOff ([&wakes] { ++wakes; });

        constexpr int rounds = 20000;
        std::atomic<bool> audioDone { false };

        std::thread audio ([&]
        {
            for (int round = 1; round <= rounds; ++round)
            {
                // Even rounds write control 0 and odd rounds control 1, each with the round
                // number, so each control's values only grow and end at 20000 and 19999.
                handOff.storeControl (round % 2, (float) round);

                // A pause every 1000 rounds lets the draining loop catch up, so drains also happen
                // mid-stream.
                if (round % 1000 == 0)
                    std::this_thread::sleep_for (std::chrono::microseconds (200));
            }

            audioDone = true;
        });

        std::array<float, 2> last { 0.0f, 0.0f };
        int drains = 0;
        int seenWakes = 0;

        const auto drainOnce = [&]
        {
            for (const auto& [index, value] : drain (handOff).controls)
            {
                // Stored values only grow, so a smaller value than the last one seen for an index
                // means a drain handed back a stale value.
                ASSERT_GE (value, last[(size_t) index]) << "control " << index << " went back";
                last[(size_t) index] = value;
            }

            ++drains;
        };

        // Drains follow wakes, as on the message thread; bounded in time.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + generousMs;

        while (! audioDone && juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            // Drains only when the wake count has changed, as a handler run by each wake would.
            if (const auto now = wakes.load(); now != seenWakes)
            {
                seenWakes = now;
                drainOnce();
            }

            std::this_thread::yield();
        }

        audio.join();
        ASSERT_TRUE (audioDone.load());

        // The last stores raise a wake of their own unless a drain took them.
        ASSERT_TRUE (waitFor ([&]
        {
            if (wakes.load() != seenWakes)
            {
                seenWakes = wakes.load();
                drainOnce();
            }

            // Done once both controls show their final values, 20000 for control 0 and 19999 for
            // control 1.
            return last[0] == (float) rounds && last[1] == (float) (rounds - 1);
        }));

        EXPECT_GT (drains, 0);
    }

    // Many instances come and go, each with a wake pending at its end, while
    // another keeps the relay busy: none is reached once it is gone (under
    // AddressSanitizer a late call would also be a use after free).
    TEST (AudioHandOff, AHandOffDestroyedWithAWakePendingIsNeverReachedAgain)
    {
        struct Probe
        {
            // Shared with the callback, the probe outlives its hand-off and can still count calls
            // made after destruction without being freed itself.
            std::atomic<bool> destroyed { false };
            std::atomic<int> callsAfterDestruction { 0 };
        };

        std::atomic<int> busyWakes { 0 };
        // This instance keeps the relay busy with wakes throughout, so destroyed instances compete
        // with live work.
        AudioThreadHandOff busy ([&busyWakes] { ++busyWakes; });
        std::atomic<bool> stopBusy { false };

        std::thread busyAudio ([&]
        {
            for (int round = 0; round < 1000000 && ! stopBusy; ++round)
            {
                busy.storeControl (1, (float) round);

                // Taken at once, so that every store raises a new wake.
                busy.beginDrain();
                busy.takeControls ([] (int, float) {});
                std::this_thread::yield();
            }
        });

        std::vector<std::shared_ptr<Probe>> probes;

        for (int instance = 0; instance < 300; ++instance)
        {
            auto probe = std::make_shared<Probe>();
            probes.push_back (probe);

            // The yield widens the time the relay spends inside callbacks while other instances
            // are being destroyed.
            auto handOff = std::make_unique<AudioThreadHandOff> ([probe]
            {
                if (probe->destroyed)
                    ++probe->callsAfterDestruction;

                std::this_thread::yield();
            });

            std::thread audio ([&handOff, instance]
            {
                // A store and an edge leave a wake pending just before destruction.
                handOff->storeControl (instance % numControls, 1.0f);
                handOff->noteBypassEdge();
            });
            audio.join();

            handOff.reset();
            // Marked only after reset has returned, so any call counted afterwards came after
            // destruction had finished.
            probe->destroyed = true;
        }

        // The relay is still at work after them all.
        const auto before = busyWakes.load();
        // The busy instance is still woken after all 300 are gone, so the relay kept running.
        EXPECT_TRUE (waitFor ([&] { return busyWakes.load() > before + 2; }));

        stopBusy = true;
        busyAudio.join();

        for (const auto& probe : probes)
            EXPECT_EQ (probe->callsAfterDestruction.load(), 0);
    }

    TEST (AudioHandOff, TheRelayThreadLivesFromTheFirstHandOffToTheLast)
    {
        // The relay belongs to no single instance, so this test needs no hand-off left alive by
        // earlier tests.
        ASSERT_FALSE (AudioThreadHandOff::isRelayRunning()) << "an earlier test left a hand-off behind";

        for (int cycle = 0; cycle < 3; ++cycle)
        {
            auto first = std::make_unique<AudioThreadHandOff> ([] {});
            EXPECT_TRUE (AudioThreadHandOff::isRelayRunning());

            {
                std::atomic<int> wakes { 0 };
                AudioThreadHandOff second ([&wakes] { ++wakes; });
                second.noteBypassEdge();
                EXPECT_TRUE (waitFor ([&] { return wakes.load() > 0; }));
                second.detach();
            }

            // With first still alive, the end of second leaves the relay running; only the last
            // hand-off's end stops it, and each of the three cycles starts it again.
            EXPECT_TRUE (AudioThreadHandOff::isRelayRunning());
            first.reset();
            EXPECT_FALSE (AudioThreadHandOff::isRelayRunning());
        }
    }

    //==============================================================================
    // The processor's own use: automation a host delivers inside its audio
    // callback reaches the bound unit with its latest value, on the message
    // thread's view of the unit, and stays out of other instances.
    class AudioThreadAutomation : public ::testing::Test
    {
    protected:
        // The HTTP port of the simulated unit; the environment variable below carries the same
        // port.
        static constexpr int unitHttpPort = 8080;

        void SetUp() override
        {
            TestSupport::SimulatedUnit::Options options;
            // The unit has an empty serial and streaming, announcing and discovery off, so it only
            // answers requests.
            options.units.push_back ({ unit, "", unitHttpPort, 50001, "stream=off,announce=off,discovery=off" });
            options.extraArguments = { "--no-broadcast" };
            options.maximumLifetimeSeconds = 120;
            ASSERT_TRUE (sim.start (options)) << sim.error();
        }

        std::unique_ptr<KSW::PluginProcessor> instanceBoundToTheUnit (bool takingUnitValues = false)
        {
            auto instance = std::make_unique<KSW::PluginProcessor>();
            auto& root = instance->valueTreeState.state;
            root.setProperty (StateIdentifiers::DEVICE_IP, juce::String (unit), nullptr);
            // With takingUnitValues true, the second test shows nothing is sent to the unit.
            root.setProperty (StateIdentifiers::PLUGIN_INIT, takingUnitValues, nullptr);
            return instance;
        }

        // As a host's audio thread: callbacks with the parameter changes
        // between them, before the message thread runs again.
        static void automateInsideTheAudioCallback (KSW::PluginProcessor& instance, const juce::String& id, int numChanges)
        {
            // processBlock runs before each change, so every change falls between callbacks on a
            // thread that is not the message thread.
            auto* parameter = instance.valueTreeState.getParameter (id);
            juce::AudioBuffer<float> buffer (2, 32);
            buffer.clear();
            juce::MidiBuffer midi;

            std::thread audio ([&]
            {
                for (int change = 1; change <= numChanges; ++change)
                {
                    instance.processBlock (buffer, midi);
                    // convertTo0to1 of the raw value, so change n sets the raw value n and the
                    // last change leaves it at numChanges.
                    parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float) change));
                }
            });
            audio.join();
        }

        std::vector<std::string> knobQueries()
        {
            std::vector<std::string> queries;

            // Each knob event's query text, such as "4/200" for parameter 4 at 200 in the first
            // test.
            for (const auto& event : sim.events (TestSupport::eventIs ("knob", unit)))
                queries.push_back (event.text ("query"));

            return queries;
        }

        static float valueOf (KSW::PluginProcessor& instance, const juce::String& id)
        {
            return instance.valueTreeState.getRawParameterValue (id)->load();
        }

        TestSupport::TemporaryUserFolders folders;
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort) };
        const std::string unit = TestSupport::SimulatedUnit::loopbackAddress (0);
        TestSupport::SimulatedUnit sim;
    };

    TEST_F (AudioThreadAutomation, ReachesTheUnitWithItsLatestValueButIsNotMirrored)
    {
        auto automated = instanceBoundToTheUnit();
        auto sameUnit = instanceBoundToTheUnit();

        automateInsideTheAudioCallback (*automated, "4", 200);
        // The instance's own raw value is already 200 before any message is pumped.
        EXPECT_EQ (valueOf (*automated, "4"), 200.0f);

        ASSERT_TRUE (TestSupport::pumpUntil ([&]
        {
            const auto queries = knobQueries();
            // Messages are pumped while waiting, since the wait needs a query carrying the final
            // value to reach the unit.
            return std::find (queries.begin(), queries.end(), "4/200") != queries.end();
        }, generousMs));

        TestSupport::pumpFor (300);
        // After further pumping, the last query is still the final value: no older value followed
        // it.
        EXPECT_EQ (knobQueries().back(), "4/200");
        // The other instance bound to the same unit keeps 0, so the automation is not mirrored to
        // it.
        EXPECT_EQ (valueOf (*sameUnit, "4"), 0.0f);
    }

    TEST_F (AudioThreadAutomation, GoesNowhereWhileTheInstanceTakesTheUnitsValues)
    {
        auto automated = instanceBoundToTheUnit (true);

        automateInsideTheAudioCallback (*automated, "4", 20);
        TestSupport::pumpFor (300);
        // With PLUGIN_INIT true, no query of any value reaches the unit.
        EXPECT_TRUE (knobQueries().empty());
    }

    // A wake still pending when the instance goes: nothing reaches it.
    TEST_F (AudioThreadAutomation, PendingAutomationIsHarmlessOnceTheInstanceIsGone)
    {
        auto automated = instanceBoundToTheUnit();
        automateInsideTheAudioCallback (*automated, "4", 5);
        // Destroyed right after the audio thread ends, while wakes may still be pending.
        automated.reset();

        TestSupport::pumpFor (300);
        EXPECT_TRUE (knobQueries().empty());
        // This instance's hand-off was the last one, so the relay must have stopped with it.
        EXPECT_FALSE (AudioThreadHandOff::isRelayRunning());
    }
} // namespace
