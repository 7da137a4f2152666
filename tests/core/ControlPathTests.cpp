/*
 * Checks the control path from a queued control change to the "/knob?" request a simulated unit
 * logs. It covers the batching sender alone, then plug-in instances bound to units, then the
 * identify blink. Each test gets a fresh simulator with two units on distinct loopback addresses,
 * started in SetUp before the test body runs. Tests queue or set values, pump the message thread
 * so that ticks and timers run, and then read the simulator's event log. Every count is taken
 * relative to a count read earlier, because events accumulate for the whole life of the fixture.
 */
#include <gtest/gtest.h>

#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/IdentifyBlinker.h"
#include "plugin/core/KnobBatchProcessor.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/core/ControlPathTestSupport.h"
#include "tests/support/MessagePump.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SimulatedUnit.h"
#include "tests/support/TemporaryUserFolders.h"

#include <algorithm>
#include <thread>

namespace
{
    namespace ids = StateIdentifiers;
    using KSW::PluginProcessor;
    using TestSupport::eventIs;
    using TestSupport::SimEvent;
    using TestSupport::SimulatedUnit;

    // Both units listen on this one port and are told apart only by their loopback address;
    // ControlPath also hands it to instances through the environment.
    constexpr int unitHttpPort = 8080;

    // Only catches a request that never comes; arrival times are the
    // benchmark's business.
    constexpr int arrivalTimeoutMs = 3000;

    // Many ticks: long enough for any request that was still to come.
    constexpr int settleMs = 300;

    //==========================================================================
    // Two simulated units on loopback addresses of this process, answering
    // "/knob?" and logging every request.
    class UnitsOnLoopback : public ::testing::Test
    {
    protected:
        // Any failure to start the simulator ends the test here with the simulator's own error
        // text, so no test body runs against a half-started simulator.
        void SetUp() override
        {
            SimulatedUnit::Options options;

            // Both units get the same HTTP and second port. Streaming, announcing and discovery
            // are switched off so that the log holds only traffic that the tests cause.
            for (const auto& unit : { unitA, unitB })
                options.units.push_back ({ unit, "", unitHttpPort, 50001, "stream=off,announce=off,discovery=off" });

            options.extraArguments = { "--no-broadcast" };
            // Caps how long the simulator process may live, so one that is left behind cannot
            // outlast the test run by much.
            options.maximumLifetimeSeconds = 120;
            ASSERT_TRUE (sim.start (options)) << sim.error();
        }

        // Re-reads the whole log on every call; callers compare its size with a size read earlier.
        std::vector<SimEvent> knobsAt (const std::string& unit) { return sim.events (eventIs ("knob", unit)); }

        // Every "/knob?" request the unit read, also those it never answered.
        std::vector<SimEvent> knobRequestsAt (const std::string& unit)
        {
            // Filters raw request events by path alone, so requests the unit read under a fault
            // also count here.
            return sim.events ([&unit] (const SimEvent& e)
            {
                return e.kind == "http_request" && e.unit == unit && e.text ("path") == "/knob";
            });
        }

        // Pumps the message thread between polls; ">=" means extra requests still pass, so callers
        // that need an exact count settle afterwards and check again.
        bool waitForKnobs (const std::string& unit, std::size_t count, int timeoutMs = arrivalTimeoutMs)
        {
            return TestSupport::pumpUntil ([&] { return knobsAt (unit).size() >= count; }, timeoutMs);
        }

        // Matches the whole query exactly, so "4/44" does not match "4/440".
        bool waitForKnobQuery (const std::string& unit, const std::string& query, int timeoutMs = arrivalTimeoutMs)
        {
            return TestSupport::pumpUntil ([&]
            {
                const auto knobs = knobsAt (unit);
                return std::any_of (knobs.begin(), knobs.end(), [&] (const SimEvent& e) { return e.text ("query") == query; });
            }, timeoutMs);
        }

        // Keeps the log's order, so a comparison with an expected vector also checks the order of
        // the requests.
        static std::vector<std::string> queriesOf (const std::vector<SimEvent>& events)
        {
            std::vector<std::string> queries;

            for (const auto& e : events)
                queries.push_back (e.text ("query"));

            return queries;
        }

        // The unit's own value of one control, as it reports it.
        std::optional<double> unitValue (const std::string& unit, int control)
        {
            // Asks the simulator for the unit's state as JSON text; a failed command yields
            // nullopt, not a value.
            const auto reply = sim.command ("get " + unit);

            if (! reply.ok)
                return std::nullopt;

            const auto state = TestSupport::SimJson::parse (reply.text);
            const auto* values = state.has_value() ? state->find ("values") : nullptr;

            // A failed parse, a missing "values" array or an index past its end all give nullopt;
            // a negative control wraps to a huge size_t and lands here too.
            if (values == nullptr || values->items.size() <= (std::size_t) control)
                return std::nullopt;

            return values->items[(std::size_t) control].number;
        }

        // Index 0 and 1 give the two different loopback addresses that SetUp starts the units on.
        const std::string unitA = SimulatedUnit::loopbackAddress (0);
        const std::string unitB = SimulatedUnit::loopbackAddress (1);
        SimulatedUnit sim;
    };

    //==========================================================================
    // The control sender on its own. Ticks run on this (the message) thread,
    // so everything queued between two pumps falls into one tick.
    class KnobSender : public UnitsOnLoopback
    {
    protected:
        // A new sender for each test, destroyed with the fixture, so no queued value carries over
        // into the next test.
        KnobBatchProcessor sender;
    };

    // Each case's changes are queued with no pump in between, so they form one tick. The query
    // lists the latest value of each control, in ascending control order, as "control/value"
    // pairs. For example, queuing 5, 1 and 3 gives "1/1/3/3/5/5", and ten values of control 2 from
    // 10 to 100 give "2/100".
    TEST_F (KnobSender, EachTickSendsOneRequestWithTheLatestValueOfEveryControlInOrder)
    {
        struct Change
        {
            const char* control;
            float value;
            bool toB;
        };

        struct Case
        {
            const char* name;
            std::vector<Change> changes;
            bool toB;
            const char* query;
        };

        // Values 10, 20 and so on up to 100; only the last should reach the unit.
        std::vector<Change> tenChanges;

        for (int i = 1; i <= 10; ++i)
            tenChanges.push_back ({ "2", (float) i * 10.0f, false });

        // In the switch case, control 1 is queued for unitA and control 4 for unitB, yet the whole
        // batch is expected at unitB and nothing at unitA. The last case shows the number
        // formatting: 127.49f gives "127.49" and 200.1234567f gives "200.123".
        const Case cases[] = {
            { "one change", { { "3", 100.0f, false } }, false, "3/100" },
            { "three controls", { { "5", 5.0f, false }, { "1", 1.0f, false }, { "3", 3.0f, false } }, false, "1/1/3/3/5/5" },
            { "ten changes of one control", tenChanges, false, "2/100" },
            { "the unit switched within the tick", { { "1", 127.0f, false }, { "4", 63.5f, true } }, true, "1/127/4/63.5" },
            { "values as the unit reads them", { { "6", 127.49f, false }, { "0", 1.0f, false }, { "7", 200.1234567f, false } }, false, "0/1/6/127.49/7/200.123" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            const auto& target = c.toB ? unitB : unitA;
            const auto& other = c.toB ? unitA : unitB;
            // The cases share one simulator, so each case counts only the events that arrive after
            // its own start.
            const auto before = knobsAt (target).size();
            const auto otherBefore = knobsAt (other).size();

            for (const auto& change : c.changes)
                sender.queue (change.control, change.value, change.toB ? unitB : unitA, unitHttpPort);

            // First wait for the one new request, then settle, so that a second request from the
            // same tick would show in the exact count below.
            ASSERT_TRUE (waitForKnobs (target, before + 1));
            TestSupport::pumpFor (settleMs);

            const auto knobs = knobsAt (target);
            EXPECT_EQ (knobs.size(), before + 1);
            EXPECT_EQ (knobs.back().text ("query"), c.query);
            // The batch must not also go to the unit that is not its target.
            EXPECT_EQ (knobsAt (other).size(), otherBefore);
        }
    }

    // After one change, a further second of ticks must neither send again nor open another
    // connection to either unit.
    TEST_F (KnobSender, AnIdleSecondSendsNothing)
    {
        sender.queue ("1", 1.0f, unitA, unitHttpPort);
        ASSERT_TRUE (waitForKnobs (unitA, 1));

        TestSupport::pumpFor (1000);

        EXPECT_EQ (knobsAt (unitA).size(), 1u);
        EXPECT_EQ (sim.events (eventIs ("http_accept", unitA)).size(), 1u);
        EXPECT_TRUE (sim.events (eventIs ("http_accept", unitB)).empty());
    }

    // An empty address, or one of 0.0.0.0/8, would reach whatever listens
    // on this very host.
    TEST_F (KnobSender, NothingIsSentWithoutAUsableUnitAddress)
    {
        // Listens on the address given as "" and only reads what arrives, with no answer; any
        // connection it accepts is counted.
        ControlPathTest::LoopbackPeer anyLocalAddress ([] (Platform::SocketHandle& connection)
        {
            ControlPathTest::readRequest (connection);
        }, "");
        ASSERT_TRUE (anyLocalAddress.isListening());

        for (const auto* address : { "", "0.0.0.0", "0.1.2.3", "localhost", "127.0.0.1 " })
        {
            sender.queue ("1", 1.0f, address, anyLocalAddress.port());
            TestSupport::pumpFor (50);
        }

        TestSupport::pumpFor (settleMs);
        // Zero connections, even though the listener is reachable on those ports through other
        // paths.
        EXPECT_EQ (anyLocalAddress.numAccepted(), 0);

        // The listener does see a real address.
        sender.queue ("1", 1.0f, "127.0.0.1", anyLocalAddress.port());
        // Shows that the count of zero above came from the sender turning the addresses away, not
        // from a peer that could not be reached.
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return anyLocalAddress.numAccepted() == 1; }, arrivalTimeoutMs));
    }

    // At most one request is under way: a second batch leaves only when the
    // first has been answered or its answer time-out has passed, and never
    // waits longer than that.
    TEST_F (KnobSender, AUnitThatNeverAnswersHoldsLaterChangesBackOnlyForTheAnswerTimeOut)
    {
        // In the "silent" fault the unit reads requests but never answers them.
        ASSERT_TRUE (sim.run ("fault " + unitA + " silent"));

        sender.queue ("1", 1.0f, unitA, unitHttpPort);
        // Waits until the first request has been read, so that the next changes queue up behind an
        // open request.
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return knobRequestsAt (unitA).size() == 1; }, arrivalTimeoutMs));

        // Queued while the first request is still open, these two values coalesce into one later
        // batch.
        sender.queue ("1", 2.0f, unitA, unitHttpPort);
        sender.queue ("2", 5.0f, unitA, unitHttpPort);
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return knobRequestsAt (unitA).size() == 2; }, arrivalTimeoutMs))
            << "a unit that never answers held the next change back";

        const auto requests = knobRequestsAt (unitA);
        // The target holds both path and query: the latest value of control 1 (2) and of control 2
        // (5).
        EXPECT_EQ (requests[1].text ("target"), "/knob?1/2/2/5");

        // 50 ms of slack absorbs timer and scheduling jitter; the upper bound is the
        // arrivalTimeoutMs wait above.
        const auto gapMs = requests[1].timeMs - requests[0].timeMs;
        EXPECT_GE (gapMs, KnobBatchProcessor::answerTimeoutMs - 50) << "the second request did not wait for the first";
    }

    // Refused, never accepted, accepted but never answered: the caller and
    // the message thread go on as if the unit were there.
    TEST_F (KnobSender, ADeadOrSilentUnitNeverHoldsTheCallerOrTheTick)
    {
        // Three faults in turn: the connection is refused, it is never accepted, or it is accepted
        // but never answered.
        for (const auto* fault : { "refuse", "no-accept", "silent" })
        {
            SCOPED_TRACE (fault);
            ASSERT_TRUE (sim.run (std::string ("fault ") + unitA + " " + fault));

            std::vector<double> queueMs;
            int loops = 0;
            const ControlPathTest::Stopwatch window;

            // Stops after 2000 changes or 600 ms, whichever comes first; each pass queues one
            // change and pumps ticks for 2 ms.
            for (int value = 1; value <= 2000 && window.elapsedMs() < 600.0; ++value, ++loops)
            {
                const ControlPathTest::Stopwatch call;
                sender.queue ("1", (float) value, unitA, unitHttpPort);
                queueMs.push_back (call.elapsedMs());
                TestSupport::pumpFor (2);
            }

            // Uses the median, not the maximum, so a single scheduler hiccup on a shared machine
            // does not fail the check.
            std::nth_element (queueMs.begin(), queueMs.begin() + (long) queueMs.size() / 2, queueMs.end());
            EXPECT_LT (queueMs[queueMs.size() / 2], 1.0) << "queuing a change waited";

            // A tick that waited for the unit would allow a handful of loops
            // in this window, not a hundred.
            EXPECT_GE (loops, 100);

            // Clears the fault so that the next fault, and the final check, start from a unit that
            // is working normally.
            ASSERT_TRUE (sim.run ("fault " + unitA + " clear"));
        }

        // Back to normal, the unit ends with the latest value: no request
        // left behind during the faults overwrites it later.
        sender.queue ("1", 250.0f, unitA, unitHttpPort);
        // After the value arrives, one more second gives any request left from the faults time to
        // land; 250 is exact in a double, so == is sound.
        ASSERT_TRUE (waitForKnobQuery (unitA, "1/250"));
        TestSupport::pumpFor (1000);
        EXPECT_EQ (unitValue (unitA, 1), 250.0);
    }

    TEST_F (KnobSender, DestroyedWithValuesPendingItSendsNothingMore)
    {
        {
            // Destroyed before any pump, so the sender never gets a tick and the unit must not
            // even see a connection.
            KnobBatchProcessor doomed;
            doomed.queue ("1", 1.0f, unitA, unitHttpPort);
        }

        TestSupport::pumpFor (settleMs);
        EXPECT_TRUE (sim.events (eventIs ("http_accept", unitA)).empty());
    }

    //==========================================================================
    // Instances of the plug-in bound to the simulated units.
    class ControlPath : public UnitsOnLoopback
    {
    protected:
        TestSupport::TemporaryUserFolders folders;
        // Sets the unit HTTP port in the environment for the fixture's lifetime, so instances
        // address the simulated units' port.
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort) };

        // An instance bound to `unit` that has already taken the unit's
        // values (or, with `takingUnitValues`, is still waiting for them).
        std::unique_ptr<PluginProcessor> instanceBoundTo (const std::string& unit, bool takingUnitValues = false)
        {
            auto instance = std::make_unique<PluginProcessor>();
            auto& root = instance->valueTreeState.state;
            // Both properties are written straight to the tree, with no undo manager, just as a
            // restored state would set them.
            root.setProperty (ids::DEVICE_IP, juce::String (unit), nullptr);
            root.setProperty (ids::PLUGIN_INIT, takingUnitValues, nullptr);
            return instance;
        }

        static void setParameter (PluginProcessor& instance, const juce::String& id, float value)
        {
            auto* parameter = instance.valueTreeState.getParameter (id);
            // Converts the plain value to the parameter's 0 to 1 range first. For example, 100 on
            // a range of 0 to 127 becomes about 0.787.
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        static float valueOf (PluginProcessor& instance, const juce::String& id)
        {
            // Reads the parameter's atomic plain value, which is not normalised.
            return instance.valueTreeState.getRawParameterValue (id)->load();
        }

        // As host automation does it: on a thread of the host's own.
        static void setParameterOffTheMessageThread (PluginProcessor& instance, const juce::String& id, float value)
        {
            // Runs the change on a separate thread and waits for it, with generousMs as the limit
            // for a thread that hangs.
            ASSERT_TRUE (TestSupport::runOffMessageThread ([&] { setParameter (instance, id, value); }, ControlPathTest::generousMs));
        }
    };

    // Two instances share unitA, yet only one request goes out: the mirrored copy in the second
    // instance is not sent again, and the instance on unitB keeps 0.
    TEST_F (ControlPath, AChangeReachesItsUnitOnceAndShowsInTheInstancesOfThatUnitOnly)
    {
        auto first = instanceBoundTo (unitA);
        auto second = instanceBoundTo (unitA);
        auto elsewhere = instanceBoundTo (unitB);

        setParameter (*first, "3", 100.0f);

        ASSERT_TRUE (waitForKnobs (unitA, 1));
        TestSupport::pumpFor (settleMs);

        EXPECT_EQ (queriesOf (knobsAt (unitA)), std::vector<std::string> { "3/100" });
        EXPECT_EQ (valueOf (*second, "3"), 100.0f);
        EXPECT_EQ (valueOf (*elsewhere, "3"), 0.0f);
        EXPECT_TRUE (knobsAt (unitB).empty());
    }

    // 300 pairs of changes, 0.5 ms apart, end at 300 × 0.5 = 150 for both controls; the sleep
    // spreads them over many ticks.
    TEST_F (ControlPath, HostAutomationOffTheMessageThreadIsSentInOrderButNotMirrored)
    {
        auto automated = instanceBoundTo (unitA);
        auto sameUnit = instanceBoundTo (unitA);

        constexpr int numChanges = 300;

        ASSERT_TRUE (TestSupport::runOffMessageThread ([&]
        {
            for (int value = 1; value <= numChanges; ++value)
            {
                setParameter (*automated, "1", (float) value * 0.5f);
                setParameter (*automated, "2", (float) value * 0.5f);
                std::this_thread::sleep_for (std::chrono::microseconds (500));
            }
        }, ControlPathTest::generousMs));

        // Polls the unit's own values, since how many requests there will be depends on how the
        // changes were coalesced.
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return unitValue (unitA, 1) == 150.0 && unitValue (unitA, 2) == 150.0; },
                                             arrivalTimeoutMs));
        TestSupport::pumpFor (settleMs);

        // Every request carries newer values than the one before it.
        double last1 = -1.0, last2 = -1.0;

        // Every pair in each request is [control, value] as strings; anything that is not "1" is
        // tracked as control 2, since only 1 and 2 are set.
        for (const auto& knob : knobsAt (unitA))
        {
            for (const auto& pair : knob.fields.find ("pairs")->items)
            {
                auto& last = pair.items[0].string == "1" ? last1 : last2;
                const auto value = std::stod (pair.items[1].string);
                EXPECT_GT (value, last) << "an older value reached the unit after a newer one: " << knob.line;
                last = value;
            }
        }

        EXPECT_EQ (unitValue (unitA, 1), 150.0);
        EXPECT_EQ (unitValue (unitA, 2), 150.0);
        // Fewer requests than changes shows that the values were coalesced; sameUnit staying at 0
        // shows that off-thread changes are not mirrored.
        EXPECT_LT (knobsAt (unitA).size(), (std::size_t) numChanges) << "changes were not coalesced";
        EXPECT_EQ (valueOf (*sameUnit, "1"), 0.0f);
        EXPECT_EQ (valueOf (*sameUnit, "2"), 0.0f);
    }

    // Off the message thread the instance follows its unit without reading
    // the tree: a new address, and a whole new tree, both count.
    TEST_F (ControlPath, OffTheMessageThreadChangesFollowTheUnitHoweverTheTreeChanged)
    {
        // The address changes on the message thread, and the parameter change after it comes from
        // another thread, so it must pick up unitB.
        auto instance = instanceBoundTo (unitA);

        instance->valueTreeState.state.setProperty (ids::DEVICE_IP, juce::String (unitB), nullptr);
        setParameterOffTheMessageThread (*instance, "4", 44.0f);
        ASSERT_TRUE (waitForKnobQuery (unitB, "4/44"));

        // A whole new tree, as a preset load brings: the same parameter
        // values (a missing PARAM would reset its parameter, itself a change).
        auto replacement = instance->valueTreeState.copyState();
        // The copy keeps the current PARAM values, so the replacement itself changes no parameter;
        // port and PLUGIN_INIT are set explicitly on it.
        replacement.setProperty (ids::DEVICE_IP, juce::String (unitA), nullptr);
        replacement.setProperty (ids::HTTP_PORT, unitHttpPort, nullptr);
        replacement.setProperty (ids::PLUGIN_INIT, false, nullptr);
        instance->valueTreeState.replaceState (replacement);

        // After replaceState the instance must follow the address in the new tree, unitA.
        setParameterOffTheMessageThread (*instance, "4", 55.0f);
        ASSERT_TRUE (waitForKnobQuery (unitA, "4/55"));

        // Taking the unit's values again: nothing more is sent.
        instance->valueTreeState.state.setProperty (ids::PLUGIN_INIT, true, nullptr);
        // With PLUGIN_INIT set again, 66 must not leave, so unitA holds only "4/55"; "4/44" went
        // to unitB.
        setParameterOffTheMessageThread (*instance, "4", 66.0f);
        TestSupport::pumpFor (settleMs);
        EXPECT_EQ (queriesOf (knobsAt (unitA)), std::vector<std::string> { "4/55" });
    }

    TEST_F (ControlPath, ChangesTheInstanceMadeFromTheUnitsStateAreNotSentBack)
    {
        // The test relies only on this JSON setting parameter 3 to 77, which the ASSERT below
        // confirms.
        auto instance = instanceBoundTo (unitA);
        auto sameUnit = instanceBoundTo (unitA);

        // The unit reports control 3 turned on its front panel.
        instance->handleDeviceJson (R"({"knobs":[[0,0,0,0,0],[0,0,0,0,0],[0,0,0,0,0],[77,0,0,0,1]]})", juce::String (unitA));
        ASSERT_EQ (valueOf (*instance, "3"), 77.0f);

        // A value taken from the unit is neither sent back to it nor copied into the other
        // instance on that unit.
        TestSupport::pumpFor (settleMs);
        EXPECT_TRUE (knobsAt (unitA).empty()) << "the unit's own value was sent back to it";
        EXPECT_EQ (valueOf (*sameUnit, "3"), 0.0f) << "the unit's own value was mirrored";

        // Well after the guard, the user's own change goes out again.
        static_assert (settleMs > 2 * PluginProcessor::echoGuardWindowMs);
        // The pump above outlasted twice the echo guard window, so this change by the user counts
        // as new: it is sent and mirrored.
        setParameter (*instance, "3", 80.0f);
        ASSERT_TRUE (waitForKnobs (unitA, 1));
        TestSupport::pumpFor (settleMs);
        EXPECT_EQ (queriesOf (knobsAt (unitA)), std::vector<std::string> { "3/80" });
        EXPECT_EQ (valueOf (*sameUnit, "3"), 80.0f);
    }

    TEST_F (ControlPath, SomeChangesGoNowhere)
    {
        struct Case
        {
            const char* name;
            std::function<void (PluginProcessor& instance)> prepare;
            const char* parameter;
            bool offTheMessageThread;
        };

        // Leaves the address in place but marks the instance as still waiting for the unit's first
        // state.
        const auto takingUnitValues = [] (PluginProcessor& instance)
        {
            // Bound a moment ago: the unit's first state is still to come.
            instance.valueTreeState.state.setProperty (ids::PLUGIN_INIT, true, nullptr);
        };

        // An empty DEVICE_IP leaves the instance without a unit, while the instance on the same
        // unit as before stays bound to unitA.
        const auto unbound = [] (PluginProcessor& instance)
        {
            instance.valueTreeState.state.setProperty (ids::DEVICE_IP, juce::String(), nullptr);
        };

        // Each reason for not sending is tried both on and off the message thread where that
        // matters; the style switch is a parameter that is not a unit control.
        const Case cases[] = {
            { "taking the unit's values", takingUnitValues, "5", false },
            { "taking the unit's values, automated", takingUnitValues, "5", true },
            { "the style switch", [] (PluginProcessor&) {}, "hlv_style_green", false },
            { "no unit", unbound, "5", false },
            { "no unit, automated", unbound, "5", true },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            // Fresh instances for each case, so that one case's prepare step cannot leak into the
            // next.
            auto instance = instanceBoundTo (unitA);
            auto sameUnit = instanceBoundTo (unitA);
            c.prepare (*instance);

            const auto before = valueOf (*sameUnit, c.parameter);
            // Always a real change: a value of 0 becomes 1 and a value of 1 becomes 0, so "nothing
            // sent" cannot come from setting an unchanged value.
            const auto target = before > 0.5f ? 0.0f : 1.0f;

            if (c.offTheMessageThread)
                setParameterOffTheMessageThread (*instance, c.parameter, target);
            else
                setParameter (*instance, c.parameter, target);

            // Confirms that the instance itself took the value, so the checks below test only
            // sending and mirroring.
            ASSERT_EQ (valueOf (*instance, c.parameter), target);

            TestSupport::pumpFor (settleMs);
            EXPECT_TRUE (knobsAt (unitA).empty());
            EXPECT_TRUE (knobsAt (unitB).empty());
            EXPECT_EQ (valueOf (*sameUnit, c.parameter), before);
        }
    }

    //==========================================================================
    // The identify blink at the unit: Bypass values only.
    class IdentifyBlink : public ControlPath
    {
    protected:
        static constexpr int numBlinkValues = PluginProcessor::IdentifyBlinker::numBlinkValues;
        static constexpr int stepMs = PluginProcessor::IdentifyBlinker::stepMs;
        // Every blink value and then the restore value each take one step; with 20 values at 300
        // ms this would be 6300 ms.
        static constexpr int wholeBlinkMs = (numBlinkValues + 1) * stepMs;

        // An instance whose Bypass is on, so that the restore value (1)
        // differs from the last blink value (0).
        std::unique_ptr<PluginProcessor> bypassedInstanceOn (const std::string& unit)
        {
            auto instance = instanceBoundTo (unit);
            // Waits for the Bypass request and settles, so that the blink starts after an idle
            // sender and its first request is not mixed up with this one.
            setParameter (*instance, "0", 1.0f);
            EXPECT_TRUE (waitForKnobQuery (unit, "0/1"));
            TestSupport::pumpFor (settleMs);
            return instance;
        }

        std::vector<SimEvent> knobsSince (const std::string& unit, std::size_t first)
        {
            const auto all = knobsAt (unit);
            // Clamps the start index to the log's size, so a start past the end gives an empty
            // vector, not an invalid iterator.
            return { all.begin() + (long) std::min (first, all.size()), all.end() };
        }

        static std::vector<std::string> blinkQueries (int count)
        {
            std::vector<std::string> queries;

            // Starts with on and alternates: a count of 3 gives "0/1", "0/0", "0/1".
            for (int i = 0; i < count; ++i)
                queries.push_back (i % 2 == 0 ? "0/1" : "0/0");

            return queries;
        }
    };

    TEST_F (IdentifyBlink, TwentyAlternatingValuesThreeHundredMillisecondsApartThenTheBypassFromBefore)
    {
        auto instance = bypassedInstanceOn (unitA);
        const auto first = knobsAt (unitA).size();

        // The clock starts just before the blink, so the first request's delay is measured from
        // the call itself.
        const auto started = std::chrono::steady_clock::now();
        instance->startIdentifyBlink();

        // The timeout adds generousMs to the whole blink, since only a hang should fail this wait.
        ASSERT_TRUE (waitForKnobs (unitA, first + numBlinkValues + 1, wholeBlinkMs + ControlPathTest::generousMs));
        // Two more steps, so that a value sent after the restore would show in the comparison
        // below.
        TestSupport::pumpFor (stepMs * 2);

        const auto blink = knobsSince (unitA, first);
        auto expected = blinkQueries (numBlinkValues);
        // The blink ends with the restore value, Bypass on, as it was before the blink.
        expected.push_back ("0/1");
        EXPECT_EQ (queriesOf (blink), expected);

        // The spacing: never before its step, and about one step apart.
        const auto firstAfterMs = std::chrono::duration<double, std::milli> (blink.front().time() - started).count();
        EXPECT_GE (firstAfterMs, stepMs - 50);

        std::vector<double> gaps;

        // Gaps between neighbouring requests in the log; after sorting, the middle one is the
        // median.
        for (std::size_t i = 1; i < blink.size(); ++i)
            gaps.push_back (blink[i].timeMs - blink[i - 1].timeMs);

        std::sort (gaps.begin(), gaps.end());
        // The whole span must be at least 90% of numBlinkValues steps, with each gap close to one
        // step at the median.
        EXPECT_GE (blink.back().timeMs - blink.front().timeMs, numBlinkValues * stepMs * 0.9);
        EXPECT_GE (gaps[gaps.size() / 2], stepMs * 0.8);
        EXPECT_LE (gaps[gaps.size() / 2], stepMs * 2.0);

        // The Bypass parameter never moved.
        EXPECT_EQ (valueOf (*instance, "0"), 1.0f);
    }

    // A restart sends a full blink from its own start, and the interrupted blink sends no restore
    // of its own.
    TEST_F (IdentifyBlink, PressedAgainItStartsOver)
    {
        auto instance = bypassedInstanceOn (unitA);
        const auto first = knobsAt (unitA).size();

        instance->startIdentifyBlink();
        ASSERT_TRUE (waitForKnobs (unitA, first + 3, 3 * stepMs + ControlPathTest::generousMs));

        // Restarted after at least three values; the count at this point marks where the new blink
        // begins in the log.
        instance->startIdentifyBlink();
        const auto restarted = knobsAt (unitA).size();

        ASSERT_TRUE (waitForKnobs (unitA, restarted + numBlinkValues + 1, wholeBlinkMs + ControlPathTest::generousMs));
        TestSupport::pumpFor (stepMs * 2);

        auto expected = blinkQueries (numBlinkValues);
        expected.push_back ("0/1");
        EXPECT_EQ (queriesOf (knobsSince (unitA, restarted)), expected);
        // Everything up to the restart, plus exactly one full blink and its restore, with nothing
        // else in between.
        EXPECT_EQ (queriesOf (knobsSince (unitA, first)).size(), restarted - first + numBlinkValues + 1);
    }

    TEST_F (IdentifyBlink, AUnitSwitchEndsItAtTheOldUnitWithTheRestoreValue)
    {
        auto instance = bypassedInstanceOn (unitA);
        const auto first = knobsAt (unitA).size();

        instance->startIdentifyBlink();
        ASSERT_TRUE (waitForKnobs (unitA, first + 3, 3 * stepMs + ControlPathTest::generousMs));

        // The switch happens mid-blink, and four more steps give the old unit time to receive its
        // restore.
        instance->valueTreeState.state.setProperty (ids::DEVICE_IP, juce::String (unitB), nullptr);
        TestSupport::pumpFor (stepMs * 4);

        // The values sent before the switch, then the restore value, then nothing.
        const auto atOldUnit = queriesOf (knobsSince (unitA, first));
        // At least the three values waited for above, plus the restore.
        ASSERT_GE (atOldUnit.size(), 4u);
        const auto blinked = (int) atOldUnit.size() - 1;
        // The last request is the restore; at most six blink values allows for a few steps sent
        // before the switch took effect.
        EXPECT_LE (blinked, 6) << "the blink went on at the old unit";

        auto expected = blinkQueries (blinked);
        expected.push_back ("0/1");
        EXPECT_EQ (atOldUnit, expected) << "the old unit was left mid-blink";

        EXPECT_TRUE (knobsAt (unitB).empty()) << "the new unit got the old unit's blink";
    }

    TEST_F (IdentifyBlink, ShutdownStopsItWithoutTheRestore)
    {
        auto instance = bypassedInstanceOn (unitA);
        const auto first = knobsAt (unitA).size();

        instance->startIdentifyBlink();
        ASSERT_TRUE (waitForKnobs (unitA, first + 2, 2 * stepMs + ControlPathTest::generousMs));

        // Destroying the instance stops the blink; the 100 ms pump lets any request already under
        // way land before the count is taken.
        instance.reset();
        TestSupport::pumpFor (100);
        const auto atShutdown = knobsAt (unitA).size();

        // A stopped blink sends nothing more, the restore value included.
        TestSupport::pumpFor (4 * stepMs);
        EXPECT_EQ (knobsAt (unitA).size(), atShutdown);
        // Fewer requests than a full blink shows that the blink was cut short and not simply
        // finished.
        EXPECT_LT (atShutdown, first + numBlinkValues);
    }

    TEST_F (IdentifyBlink, WithoutAUnitNothingBlinks)
    {
        // An instance with an empty address; the blink must not open a connection to anything.
        auto instance = instanceBoundTo ("");
        instance->startIdentifyBlink();

        TestSupport::pumpFor (3 * stepMs);
        EXPECT_TRUE (sim.events (eventIs ("http_accept")).empty());
    }
} // namespace
