#include <gtest/gtest.h>

#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/DeviceStateIntake.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/core/UDPReceiver.h"
#include "plugin/core/UdpStreamHub.h"
#include "tests/core/StreamTestSupport.h"
#include "tests/support/MessagePump.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryUserFolders.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

namespace
{
    namespace ids = StateIdentifiers;
    using KSW::PluginProcessor;
    using KSW::UdpStreamHub;
    using StreamTest::RecordingListener;

    // The hub's own limit for ending a port's thread.
    constexpr juce::uint32 threadStopLimitMs = 2000;

    // The longest the host's message thread may be held. Subscribers leave
    // the hub there: unbinding, parking, switching units, closing.
    constexpr juce::uint32 messageThreadBoundMs = 50;

    // Silence longer than this ends the stream.
    constexpr juce::uint32 heartbeatMs = 3000;

    // What "around" the heartbeat means here: one 100 ms tick of the hub plus
    // scheduling on a busy machine.
    constexpr juce::uint32 heartbeatSlackMs = 700;

    //==============================================================================
    TEST (DatagramText, EndsAtTheFirstZeroByteAndKeepsOneCharacterPerByte)
    {
        struct Case
        {
            std::string bytes;
            juce::String expected;
        };

        const Case cases[] = {
            { std::string ("{\"knobs\":[]}"), "{\"knobs\":[]}" },
            { std::string ("abc\0def", 7), "abc" },
            { std::string ("\0abc", 4), "" },
            { std::string ("\xe9t\xe9", 3), juce::String::charToString (0xe9) + "t" + juce::String::charToString (0xe9) },
            { std::string ("\xff", 1), juce::String::charToString (0xff) },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.bytes);
            const auto text = UdpStreamHub::textFromDatagram (c.bytes.data(), (int) c.bytes.size());
            EXPECT_EQ (text, c.expected);
        }

        EXPECT_EQ (UdpStreamHub::textFromDatagram (nullptr, 5), juce::String());
        EXPECT_EQ (UdpStreamHub::textFromDatagram ("abc", 0), juce::String());
    }

    //==============================================================================
    // The hub alone, over real loopback sockets, with a simulated unit sending.
    class StreamHub : public ::testing::Test
    {
    protected:
        void SetUp() override { ASSERT_TRUE (units.isRunning()) << units.error(); }

        std::shared_ptr<UdpStreamHub> hub = UdpStreamHub::getInstance();
        StreamTest::SimulatedUnits units { StreamTest::freePort() };
        StreamTest::SimulatedUnits::Endpoint& unit = *units.unit;

        // The port's socket is bound by its thread a moment after subscribing.
        static bool waitUntilBound (int port, int expectedSockets = 1)
        {
            return StreamTest::waitFor ([&] { return StreamTest::udpSocketsOnPort (port) == expectedSockets; }, 3000);
        }

        // Sends until `listener` has it: the socket may still be binding.
        bool deliver (int port, const juce::String& text, const RecordingListener& listener)
        {
            for (int attempt = 0; attempt < 40; ++attempt)
            {
                unit.send (port, text);

                if (StreamTest::waitFor ([&] { return listener.sawText (text); }, 100))
                    return true;
            }

            return false;
        }
    };

    TEST_F (StreamHub, TwoListenersOnOnePortShareOneSocketAndOneThreadAndGetEveryDatagramInOrder)
    {
        const auto port = StreamTest::freePort();

        RecordingListener::SharedLog log;
        RecordingListener first ("first", &log), second ("second", &log);
        hub->addListener (port, &first);
        hub->addListener (port, &second);

        ASSERT_TRUE (waitUntilBound (port));
        EXPECT_EQ (StreamTest::hubThreadsFor (port), 1);

        constexpr int numDatagrams = 50;

        for (int i = 0; i < numDatagrams; ++i)
            ASSERT_TRUE (unit.send (port, "state " + juce::String (i)));

        ASSERT_TRUE (StreamTest::waitFor ([&] { return second.numReceived() == (size_t) numDatagrams; }, 3000));

        // One socket and one thread, however many subscribers.
        EXPECT_EQ (StreamTest::udpSocketsOnPort (port), 1);
        EXPECT_EQ (StreamTest::hubThreadsFor (port), 1);

        // Every datagram once to each, in order, the first subscriber first.
        {
            const std::lock_guard<std::mutex> guard (log.lock);
            ASSERT_EQ (log.entries.size(), (size_t) numDatagrams * 2);

            for (int i = 0; i < numDatagrams; ++i)
            {
                const auto text = "state " + juce::String (i);
                EXPECT_EQ (log.entries[(size_t) i * 2], std::make_pair (juce::String ("first"), text));
                EXPECT_EQ (log.entries[(size_t) i * 2 + 1], std::make_pair (juce::String ("second"), text));
            }
        }

        for (const auto& datagram : first.received())
            EXPECT_EQ (datagram.sender, unit.address);

        // Both get the ticks too.
        EXPECT_TRUE (StreamTest::waitFor ([&] { return first.numTicks() > 0 && second.numTicks() > 0; }, 1000));

        // One leaves: the other keeps the port and its thread.
        hub->removeListener (port, &first);
        EXPECT_EQ (StreamTest::hubThreadsFor (port), 1);
        const auto firstCount = first.numReceived();
        ASSERT_TRUE (deliver (port, "after", second));
        EXPECT_EQ (first.numReceived(), firstCount);

        hub->removeListener (port, &second);
        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 1000));
    }

    TEST_F (StreamHub, AListenerAddedTwiceIsCalledOnceAndLeavesWithOneRemoval)
    {
        const auto port = StreamTest::freePort();
        RecordingListener listener;
        hub->addListener (port, &listener);
        hub->addListener (port, &listener);

        ASSERT_TRUE (deliver (port, "one", listener));
        ASSERT_TRUE (deliver (port, "two", listener));

        // Each delivery is made to every subscriber at once; a doubled entry
        // would have shown "one" twice by now.
        const auto received = listener.received();
        ASSERT_GE (received.size(), 2u);
        EXPECT_EQ (std::count_if (received.begin(), received.end(), [] (const auto& d) { return d.text == "one"; }),
                   std::count_if (received.begin(), received.end(), [] (const auto& d) { return d.text == "two"; }));
        EXPECT_EQ (received.back().text, juce::String ("two"));
        EXPECT_EQ (received[received.size() - 2].text, juce::String ("one"));

        hub->removeListener (port, &listener);
        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 1000));
    }

    TEST_F (StreamHub, TwoPortsHaveTwoThreadsAndKeepTheirDatagramsApart)
    {
        const auto portA = StreamTest::freePort();
        const auto portB = StreamTest::freePort();
        ASSERT_NE (portA, portB);

        RecordingListener onA, onB;
        hub->addListener (portA, &onA);
        hub->addListener (portB, &onB);

        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (portA) == 1
                                                       && StreamTest::hubThreadsFor (portB) == 1; }, 2000));

        ASSERT_TRUE (deliver (portA, "to A", onA));
        ASSERT_TRUE (deliver (portB, "to B", onB));
        EXPECT_FALSE (onA.sawText ("to B"));
        EXPECT_FALSE (onB.sawText ("to A"));

        hub->removeListener (portA, &onA);
        hub->removeListener (portB, &onB);
    }

    TEST_F (StreamHub, TheLastListenerLeavingEndsThePortsThreadPromptlyAndForGood)
    {
        const auto port = StreamTest::freePort();
        RecordingListener listener;
        hub->addListener (port, &listener);
        ASSERT_TRUE (deliver (port, "hello", listener));
        ASSERT_EQ (StreamTest::hubThreadsFor (port), 1);

        const auto before = juce::Time::getMillisecondCounter();
        hub->removeListener (port, &listener);
        const auto took = juce::Time::getMillisecondCounter() - before;

        // Within the hub's own stop limit, and nothing is killed on the way.
        EXPECT_LT (took, threadStopLimitMs);
        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0
                                                       && StreamTest::udpSocketsOnPort (port) == 0; }, 1000));

        // Once removed, never called again.
        const auto datagrams = listener.numReceived();
        const auto ticks = listener.numTicks();
        unit.send (port, "too late");
        juce::Thread::sleep (300);
        EXPECT_EQ (listener.numReceived(), datagrams);
        EXPECT_EQ (listener.numTicks(), ticks);

        // Coming back makes a new thread.
        RecordingListener again;
        hub->addListener (port, &again);
        EXPECT_TRUE (deliver (port, "welcome back", again));
        EXPECT_EQ (StreamTest::hubThreadsFor (port), 1);
        hub->removeListener (port, &again);
    }

    TEST_F (StreamHub, TheLastListenerLeavesWithinTheMessageThreadsBoundAndThePortIsFreeAtOnce)
    {
        struct Case
        {
            const char* threadIsWaiting;
            bool portHeldElsewhere;
        };

        const Case cases[] = {
            { "on its socket", false },
            { "to retry a port held elsewhere", true },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.threadIsWaiting);
            const auto port = StreamTest::freePort();
            std::optional<StreamTest::PortBlocker> blocker;

            if (c.portHeldElsewhere)
            {
                blocker.emplace (port);
                ASSERT_TRUE (blocker->isHolding());
            }

            // Each visit subscribes again right after the last one left.
            for (int visit = 0; visit < 3; ++visit)
            {
                SCOPED_TRACE (visit);
                RecordingListener listener;
                hub->addListener (port, &listener);

                // Removed right after a tick, the thread has just begun a
                // whole wait slice; nothing may stop the removal on the way.
                const auto receiving = c.portHeldElsewhere || deliver (port, "visit " + juce::String (visit), listener);
                const auto ticksBefore = listener.numTicks();
                const auto ticked = StreamTest::waitFor ([&] { return listener.numTicks() > ticksBefore; }, 2000);

                const auto before = juce::Time::getMillisecondCounter();
                hub->removeListener (port, &listener);
                const auto took = juce::Time::getMillisecondCounter() - before;

                ASSERT_TRUE (receiving);
                ASSERT_TRUE (ticked);
                EXPECT_LT (took, messageThreadBoundMs);

                if (! c.portHeldElsewhere)
                {
                    // The hub's socket is closed by then: the port can be
                    // bound by anyone, even without sharing.
                    EXPECT_EQ (StreamTest::udpSocketsOnPort (port), 0);
                    StreamTest::PortBlocker taker (port);
                    EXPECT_TRUE (taker.isHolding());
                }
            }

            EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 1000));
        }
    }

    TEST_F (StreamHub, ANulInADatagramEndsItsText)
    {
        const auto port = StreamTest::freePort();
        RecordingListener listener;
        hub->addListener (port, &listener);
        ASSERT_TRUE (deliver (port, "ready", listener));

        const char bytes[] = { 'k', 'n', 'o', 'b', 's', 0, 'c', 'o', 'm', 'p' };
        unit.send (port, bytes, (int) sizeof (bytes));
        ASSERT_TRUE (deliver (port, "marker", listener));

        const auto received = listener.received();
        ASSERT_GE (received.size(), 3u);
        EXPECT_EQ (received[received.size() - 2].text, juce::String ("knobs"));

        hub->removeListener (port, &listener);
    }

    TEST_F (StreamHub, ListenersAreTickedWhileNothingArrives)
    {
        const auto port = StreamTest::freePort();
        RecordingListener listener;
        hub->addListener (port, &listener);

        // About every 100 ms; a loose floor over two seconds.
        juce::Thread::sleep (2000);
        EXPECT_GE (listener.numTicks(), 5);
        EXPECT_EQ (listener.numReceived(), 0u);

        hub->removeListener (port, &listener);
    }

    TEST_F (StreamHub, APortHeldElsewhereIsRetriedAndTickedUntilItCanBeBound)
    {
        const auto port = StreamTest::freePort();
        StreamTest::PortBlocker blocker (port);
        ASSERT_TRUE (blocker.isHolding());

        RecordingListener listener;
        hub->addListener (port, &listener);

        // The port cannot be bound: nothing arrives, but time still passes
        // for the subscribers, so that their own time-outs keep running.
        juce::Thread::sleep (1200);
        EXPECT_EQ (StreamTest::udpSocketsOnPort (port), 1);
        EXPECT_EQ (listener.numReceived(), 0u);
        EXPECT_GE (listener.numTicks(), 3);
        EXPECT_EQ (StreamTest::hubThreadsFor (port), 1);

        blocker.release();
        EXPECT_TRUE (deliver (port, "free at last", listener));

        hub->removeListener (port, &listener);
    }

    TEST (StreamHubLifetime, IsSharedWhileHeldAndEndsWithItsLastHolderTakingItsThreads)
    {
        auto first = UdpStreamHub::getInstance();
        auto second = UdpStreamHub::getInstance();
        EXPECT_EQ (first.get(), second.get());

        const std::weak_ptr<UdpStreamHub> watcher = first;
        const auto port = StreamTest::freePort();
        RecordingListener listener;
        first->addListener (port, &listener);
        ASSERT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 1; }, 2000));

        first.reset();
        EXPECT_FALSE (watcher.expired());

        // The last holder ends the hub and with it the port's thread, though
        // a listener was still subscribed.
        second.reset();
        EXPECT_TRUE (watcher.expired());
        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 1000));

        const auto ticks = listener.numTicks();
        juce::Thread::sleep (250);
        EXPECT_EQ (listener.numTicks(), ticks);

        // The next one is new and empty.
        auto next = UdpStreamHub::getInstance();
        EXPECT_EQ (StreamTest::hubThreadsFor (port), 0);
        next->removeListener (port, &listener);
    }

    //==============================================================================
    // A receiver standing alone on a bare state tree, with a clock the test
    // sets: the exact heartbeat limit, the counter's wrap-around, and what
    // waits for the message thread.
    class ReceiverAlone : public ::testing::Test
    {
    protected:
        struct SteppedClock final : Platform::Clock
        {
            juce::uint32 millisecondCounter() const noexcept override { return now.load(); }
            juce::int64 wallClockMs() const noexcept override { return 0; }

            std::atomic<juce::uint32> now { 0 };
        };

        using BareProcessor = StreamTest::BareProcessor;

        ReceiverAlone()
        {
            clock.now = 0xfffffc00u; // about a second before the counter wraps
            receiver = std::make_unique<KSW::UDPReceiver> (parameterState, clock);
        }

        juce::ValueTree& root() { return parameterState.state; }

        void bind()
        {
            root().setProperty (ids::DEVICE_IP, StreamTest::unitAddress, nullptr);
            root().setProperty (ids::DEVICE_PORT, port, nullptr);
            ASSERT_TRUE (StreamTest::waitFor ([&] { return StreamTest::udpSocketsOnPort (port) >= 1; }, 3000));
        }

        BareProcessor processor;
        juce::AudioProcessorValueTreeState parameterState { processor, nullptr, "HLV", {} };
        SteppedClock clock;
        std::unique_ptr<KSW::UDPReceiver> receiver;
        StreamTest::Sender unit { StreamTest::unitAddress };
        const int port = StreamTest::freePort();
    };

    TEST_F (ReceiverAlone, MarksItsTreeAndListensOnlyOnceBound)
    {
        EXPECT_TRUE (root().hasProperty (ids::MANUAL_OVERRIDE));
        EXPECT_FALSE ((bool) root()[ids::MANUAL_OVERRIDE]);
        EXPECT_EQ (receiver->getSubscribedPort(), 0);

        bind();
        EXPECT_EQ (receiver->getSubscribedPort(), port);

        // Another unit on the same port keeps the subscription as it is.
        root().setProperty (ids::DEVICE_IP, "127.0.0.4", nullptr);
        EXPECT_EQ (receiver->getSubscribedPort(), port);

        receiver.reset();
        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 1000));
    }

    TEST_F (ReceiverAlone, SilenceOfExactlyTheHeartbeatIsNotYetATimeoutAcrossTheCountersWrap)
    {
        bind();
        const auto sentAt = clock.now.load();
        ASSERT_TRUE (unit.send (port, "{\"knobs\":[[0,0,0,0,0]], \"comp\":1}"));
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return (bool) root()[ids::UDP_CONNECTED]; }, 2000));

        // Exactly the limit later, with the counter wrapped on the way: the
        // hub keeps ticking, the stream stays up.
        clock.now = sentAt + heartbeatMs;
        ASSERT_LT (clock.now.load(), sentAt);
        TestSupport::pumpFor (400);
        EXPECT_TRUE (receiver->isConnected());
        EXPECT_TRUE ((bool) root()[ids::UDP_CONNECTED]);

        clock.now = sentAt + heartbeatMs + 1;
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return ! (bool) root()[ids::UDP_CONNECTED]; }, 2000));
        EXPECT_EQ (root()[ids::UDP_CONNECTION_REASON].toString(), juce::String ("Heartbeat timeout"));
    }

    TEST_F (ReceiverAlone, AFloodLeavesAtMostTheLatestStateWaiting)
    {
        bind();

        auto hub = UdpStreamHub::getInstance();
        RecordingListener witness;
        hub->addListener (port, &witness);

        // The message thread is held while the unit floods the port.
        juce::String last;

        for (int i = 0; i < 2000; ++i)
        {
            last = StreamTest::stateDatagram ({ { (double) (i % 2), 1 }, { (double) (i % 256), 1 } }, i);
            unit.send (port, last);

            if (i % 50 == 49)
                juce::Thread::sleep (1);
        }

        for (int i = 0; i < 50 && ! StreamTest::waitFor ([&] { return witness.sawText (last); }, 100); ++i)
            unit.send (port, last);

        ASSERT_TRUE (witness.sawText (last));
        hub->removeListener (port, &witness);

        // One state and one status change wait, not two thousand states.
        EXPECT_LE (receiver->getNumMessagesWaiting(), 2);

        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return receiver->getNumMessagesWaiting() == 0; }, 2000));
        EXPECT_EQ (root()[ids::UDP_JSON_DATA_KNOBS].toString(), KSW::DeviceStateIntake::splitDatagram (last)->knobs);
        EXPECT_EQ (root()[ids::UDP_JSON_DATA_COMP].toString(), juce::String ("{\"comp\":1999}"));
        EXPECT_TRUE ((bool) root()[ids::UDP_CONNECTED]);
    }

    TEST_F (ReceiverAlone, AStateForAUnitSwitchedAwayMeanwhileIsDropped)
    {
        bind();

        auto hub = UdpStreamHub::getInstance();
        RecordingListener witness;
        hub->addListener (port, &witness);

        const juce::String state = "{\"knobs\":[[1,0,0,0,1]], \"comp\":2}";

        for (int i = 0; i < 20 && ! witness.sawText (state); ++i)
        {
            unit.send (port, state);
            StreamTest::waitFor ([&] { return witness.sawText (state); }, 100);
        }

        ASSERT_TRUE (witness.sawText (state));
        hub->removeListener (port, &witness);

        // The unit is switched before the message thread gets to the state.
        root().setProperty (ids::DEVICE_IP, "127.0.0.4", nullptr);
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return receiver->getNumMessagesWaiting() == 0; }, 2000));
        EXPECT_FALSE (root().hasProperty (ids::UDP_JSON_DATA_KNOBS));
        EXPECT_FALSE (root().hasProperty (ids::UDP_JSON_DATA_COMP));
    }

    //==============================================================================
    // A unit repeats its state many times a second. A witness subscribed
    // after the receiver hears each datagram after the receiver has, so the
    // test knows what the receiver was handed without running the message
    // thread.
    class ReceiverRepeats : public ReceiverAlone
    {
    protected:
        void SetUp() override
        {
            bind();
            hub->addListener (port, &witness);
        }

        void TearDown() override { hub->removeListener (port, &witness); }

        // Sends `text` until one more datagram has reached the receiver.
        bool deliver (const juce::String& text)
        {
            const auto before = witness.numReceived();

            for (int attempt = 0; attempt < 20; ++attempt)
            {
                unit.send (port, text);

                if (StreamTest::waitFor ([&] { return witness.numReceived() > before; }, 200))
                    return true;
            }

            return false;
        }

        bool treeHolds (const juce::String& datagram)
        {
            const auto parts = KSW::DeviceStateIntake::splitDatagram (datagram);
            return parts.has_value() && root()[ids::UDP_JSON_DATA_KNOBS].toString() == parts->knobs
                && root()[ids::UDP_JSON_DATA_COMP].toString() == parts->comp;
        }

        bool pumpUntilTreeHolds (const juce::String& datagram)
        {
            return TestSupport::pumpUntil ([&] { return treeHolds (datagram) && receiver->getNumMessagesWaiting() == 0; }, 2000);
        }

        std::shared_ptr<UdpStreamHub> hub = UdpStreamHub::getInstance();
        RecordingListener witness;

        const juce::String state = StreamTest::stateDatagram ({ { 1, 0 }, { 20, 1 } }, 4);
        const juce::String otherState = StreamTest::stateDatagram ({ { 0, 0 }, { 21, 1 } }, 5);
    };

    TEST_F (ReceiverRepeats, AnUnchangedStateKeepsTheStreamAliveWithoutATripToTheMessageThread)
    {
        ASSERT_TRUE (deliver (state));
        ASSERT_TRUE (pumpUntilTreeHolds (state));
        ASSERT_TRUE ((bool) root()[ids::UDP_CONNECTED]);
        const auto firstAt = clock.now.load();

        // Repeated while the message thread does not run: nothing waits for it.
        const auto repeatAt = firstAt + 2000;
        clock.now = repeatAt;
        ASSERT_TRUE (deliver (state));
        EXPECT_EQ (receiver->getNumMessagesWaiting(), 0);

        // The heartbeat counts from the repeat, not from the first.
        clock.now = firstAt + heartbeatMs + 500;
        TestSupport::pumpFor (400);
        EXPECT_TRUE ((bool) root()[ids::UDP_CONNECTED]);

        clock.now = repeatAt + heartbeatMs + 1;
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return ! (bool) root()[ids::UDP_CONNECTED]; }, 2000));
        EXPECT_EQ (root()[ids::UDP_CONNECTION_REASON].toString(), juce::String ("Heartbeat timeout"));
    }

    // Binding a unit clears the parts, and a preset load replaces the tree
    // with one that has none: the unit's unchanged state is taken again.
    TEST_F (ReceiverRepeats, TheSameStateIsTakenAgainOnceTheTreeNoLongerHoldsIt)
    {
        ASSERT_TRUE (deliver (state));
        ASSERT_TRUE (pumpUntilTreeHolds (state));

        root().setProperty (ids::UDP_JSON_DATA_KNOBS, juce::String(), nullptr);
        root().setProperty (ids::UDP_JSON_DATA_COMP, juce::String(), nullptr);
        ASSERT_TRUE (deliver (state));
        EXPECT_TRUE (pumpUntilTreeHolds (state));

        auto replacement = parameterState.copyState();
        replacement.removeProperty (ids::UDP_JSON_DATA_KNOBS, nullptr);
        replacement.removeProperty (ids::UDP_JSON_DATA_COMP, nullptr);
        parameterState.replaceState (replacement);
        ASSERT_FALSE (root().hasProperty (ids::UDP_JSON_DATA_KNOBS));

        ASSERT_TRUE (deliver (state));
        EXPECT_TRUE (pumpUntilTreeHolds (state));
    }

    // A change and its undoing arrive before the message thread runs: the
    // tree ends with the unit's latest state, the one it held before.
    TEST_F (ReceiverRepeats, TheLatestStateWinsEvenWhenTheTreeAlreadyHoldsIt)
    {
        ASSERT_TRUE (deliver (state));
        ASSERT_TRUE (pumpUntilTreeHolds (state));

        ASSERT_TRUE (deliver (otherState));
        ASSERT_TRUE (deliver (state));

        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return receiver->getNumMessagesWaiting() == 0; }, 2000));
        TestSupport::pumpFor (100);
        EXPECT_TRUE (treeHolds (state));
    }

    //==============================================================================
    // The receiver inside a real processor: the stream's connection state as
    // the state tree shows it.
    class StateStream : public ::testing::Test
    {
    protected:
        using SteadyClock = std::chrono::steady_clock;

        struct StatusChange
        {
            bool connected;
            juce::String reasonAtThatMoment;
            SteadyClock::time_point at;
        };

        static double msBetween (SteadyClock::time_point from, SteadyClock::time_point to)
        {
            return std::chrono::duration<double, std::milli> (to - from).count();
        }

        // Records every change of UDP_CONNECTED with the reason readable at
        // that moment, and every new knobs text.
        class StatusRecorder : public juce::ValueTree::Listener
        {
        public:
            void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override
            {
                if (property == ids::UDP_CONNECTED)
                    changes.push_back ({ (bool) tree[ids::UDP_CONNECTED], tree[ids::UDP_CONNECTION_REASON].toString(),
                                         SteadyClock::now() });

                if (property == ids::UDP_JSON_DATA_KNOBS)
                    knobsTexts.add (tree[ids::UDP_JSON_DATA_KNOBS].toString());
            }

            std::vector<StatusChange> changes;
            juce::StringArray knobsTexts;
        };

        StateStream()
        {
            processor->valueTreeState.state.addListener (&recorder);
        }

        void SetUp() override { ASSERT_TRUE (units.isRunning()) << units.error(); }

        ~StateStream() override
        {
            if (processor != nullptr)
                processor->valueTreeState.state.removeListener (&recorder);
        }

        juce::ValueTree root() { return processor->valueTreeState.state; }

        float valueOf (const char* id) { return processor->valueTreeState.getRawParameterValue (id)->load(); }

        void bindUnit (int toPort)
        {
            root().setProperty (ids::DEVICE_IP, unit.address, nullptr);
            root().setProperty (ids::DEVICE_PORT, toPort, nullptr);
        }

        static bool waitUntilBound (int onPort)
        {
            return StreamTest::waitFor ([&] { return StreamTest::udpSocketsOnPort (onPort) >= 1; }, 3000);
        }

        bool pumpUntilConnectedIs (bool expected, int timeoutMs)
        {
            return TestSupport::pumpUntil ([&] { return (bool) root()[ids::UDP_CONNECTED] == expected
                                                        && root().hasProperty (ids::UDP_CONNECTED); }, timeoutMs);
        }

        // Binds the unit, sends one state and waits until the stream is up.
        void startStream (int onPort, const juce::String& datagram)
        {
            bindUnit (onPort);
            ASSERT_TRUE (waitUntilBound (onPort));
            ASSERT_TRUE (unit.send (onPort, datagram));
            ASSERT_TRUE (pumpUntilConnectedIs (true, 2000));
        }

        const int port = StreamTest::freePort();
        StreamTest::SimulatedUnits units { port };
        StreamTest::SimulatedUnits::Endpoint& unit = *units.unit;
        StreamTest::SimulatedUnits::Endpoint& stranger = *units.stranger;
        TestSupport::ScopedEnvironmentVariable httpPortOverride { "KSW_DEVICE_HTTP_PORT", std::to_string (units.httpPort) };
        TestSupport::TemporaryUserFolders folders;
        std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
        StatusRecorder recorder;

        const juce::String someState = StreamTest::stateDatagram ({ { 1, 0 }, { 20, 0 }, { 30, 1 } }, 3);
    };

    TEST_F (StateStream, ListensOnlyWhileAUnitAndAPortAreSet)
    {
        root().setProperty (ids::DEVICE_PORT, port, nullptr);
        TestSupport::pumpFor (200);
        EXPECT_EQ (StreamTest::hubThreadsFor (port), 0);

        root().setProperty (ids::DEVICE_IP, unit.address, nullptr);
        root().setProperty (ids::DEVICE_PORT, 0, nullptr);
        TestSupport::pumpFor (200);
        EXPECT_EQ (StreamTest::hubThreadsFor (port), 0);

        root().setProperty (ids::DEVICE_PORT, port, nullptr);
        EXPECT_TRUE (waitUntilBound (port));
        EXPECT_EQ (StreamTest::hubThreadsFor (port), 1);

        // A port beyond the UDP range is no port.
        root().setProperty (ids::DEVICE_PORT, 70000, nullptr);
        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 1000));
        EXPECT_EQ (StreamTest::hubThreadsFor (70000), 0);

        // Nothing was flowing, so nothing was reported.
        EXPECT_TRUE (recorder.changes.empty());
    }

    TEST_F (StateStream, ReportsReceivingOnceThenAHeartbeatTimeoutThatStrangersCannotPostpone)
    {
        bindUnit (port);
        ASSERT_TRUE (waitUntilBound (port));

        // The unit streams twice a second for two seconds, then stops.
        ASSERT_TRUE (unit.command ("rate", "2"));
        ASSERT_TRUE (unit.command ("stream", "on"));
        TestSupport::pumpFor (2000);
        ASSERT_TRUE (unit.command ("stream", "off"));

        // Meanwhile another unit on the network streams to the same port, a
        // state of its own that nobody may take.
        ASSERT_TRUE (stranger.command ("set", "2 99"));
        ASSERT_TRUE (stranger.command ("override", "2 on"));
        ASSERT_TRUE (stranger.command ("rate", "10"));
        ASSERT_TRUE (stranger.command ("stream", "on"));

        const auto giveUpAt = SteadyClock::now() + std::chrono::milliseconds (heartbeatMs + heartbeatSlackMs + 1000);

        while (recorder.changes.size() < 2 && SteadyClock::now() < giveUpAt)
            TestSupport::pumpFor (20);

        ASSERT_TRUE (stranger.command ("stream", "off"));
        ASSERT_EQ (recorder.changes.size(), 2u);

        EXPECT_TRUE (recorder.changes[0].connected);
        EXPECT_EQ (recorder.changes[0].reasonAtThatMoment, juce::String ("Receiving data"));

        EXPECT_FALSE (recorder.changes[1].connected);
        EXPECT_EQ (recorder.changes[1].reasonAtThatMoment, juce::String ("Heartbeat timeout"));

        // Timed from the unit's own record of its last datagram.
        const auto sentByUnit = units.sim.events (TestSupport::eventIs ("stream_sent", unit.address.toStdString()));
        ASSERT_GE (sentByUnit.size(), 4u);
        const auto silence = msBetween (sentByUnit.back().time(), recorder.changes[1].at);
        EXPECT_GT (silence, (double) heartbeatMs);
        EXPECT_LE (silence, (double) (heartbeatMs + heartbeatSlackMs));

        const auto sentByStranger = units.sim.events (TestSupport::eventIs ("stream_sent", stranger.address.toStdString()));
        EXPECT_GE (sentByStranger.size(), 10u);

        // Only the unit's state reached the tree.
        EXPECT_EQ (recorder.knobsTexts.size(), 1);
        EXPECT_NE (valueOf ("2"), 99.0f);
        EXPECT_TRUE (units.webRequests().empty());
    }

    // A unit whose state does not change keeps streaming it: the instance
    // stays connected well past the heartbeat and takes the state in once.
    TEST_F (StateStream, AnUnchangedStreamStaysConnectedPastTheHeartbeatAndIsTakenOnce)
    {
        bindUnit (port);
        ASSERT_TRUE (waitUntilBound (port));

        ASSERT_TRUE (unit.command ("rate", "10"));
        ASSERT_TRUE (unit.command ("stream", "on"));
        TestSupport::pumpFor ((int) (heartbeatMs + heartbeatSlackMs + 500));
        ASSERT_TRUE (unit.command ("stream", "off"));

        const auto sentByUnit = units.sim.events (TestSupport::eventIs ("stream_sent", unit.address.toStdString()));
        EXPECT_GE (sentByUnit.size(), 20u);

        ASSERT_EQ (recorder.changes.size(), 1u);
        EXPECT_TRUE (recorder.changes[0].connected);
        EXPECT_TRUE ((bool) root()[ids::UDP_CONNECTED]);
        EXPECT_EQ (recorder.knobsTexts.size(), 1);
    }

    TEST_F (StateStream, AnotherHostOnThePortChangesNothingAtAll)
    {
        bindUnit (port);
        ASSERT_TRUE (waitUntilBound (port));

        // Watch the port ourselves to know the stranger's datagrams arrived.
        auto hub = UdpStreamHub::getInstance();
        RecordingListener witness;
        hub->addListener (port, &witness);

        const auto xmlBefore = root().toXmlString();

        for (int i = 0; i < 10 && ! witness.sawText (someState); ++i)
        {
            stranger.send (port, someState);
            TestSupport::pumpFor (50);
        }

        ASSERT_TRUE (witness.sawText (someState));
        TestSupport::pumpFor (200);

        EXPECT_EQ (root().toXmlString(), xmlBefore);
        EXPECT_TRUE (recorder.changes.empty());

        // The same datagram from the unit is taken.
        unit.send (port, someState);
        ASSERT_TRUE (pumpUntilConnectedIs (true, 2000));
        EXPECT_FLOAT_EQ (valueOf ("2"), 30.0f);

        hub->removeListener (port, &witness);
    }

    TEST_F (StateStream, DroppingTheUnitStopsTheReceiverAndSaysSoOnlyWhileFlowing)
    {
        startStream (port, someState);

        root().setProperty (ids::DEVICE_IP, juce::String(), nullptr);
        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 1000));
        ASSERT_TRUE (pumpUntilConnectedIs (false, 2000));

        ASSERT_EQ (recorder.changes.size(), 2u);
        EXPECT_FALSE (recorder.changes[1].connected);
        EXPECT_EQ (recorder.changes[1].reasonAtThatMoment, juce::String ("Receiver stopped"));

        // Bound again but nothing flows: stopping again reports nothing.
        bindUnit (port);
        EXPECT_TRUE (waitUntilBound (port));
        root().setProperty (ids::DEVICE_PORT, 0, nullptr);
        TestSupport::pumpFor (300);
        EXPECT_EQ (recorder.changes.size(), 2u);
        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 1000));
    }

    TEST_F (StateStream, APortMoveKeepsTheStateAndRestartsTheHeartbeat)
    {
        startStream (port, someState);
        const auto newPort = StreamTest::freePort();

        const auto movedAt = SteadyClock::now();
        root().setProperty (ids::DEVICE_PORT, newPort, nullptr);

        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 1000));
        EXPECT_TRUE (waitUntilBound (newPort));

        // Nothing reported for the move itself; without datagrams on the new
        // port the stream is lost a heartbeat after the move.
        ASSERT_TRUE (pumpUntilConnectedIs (false, (int) (heartbeatMs + heartbeatSlackMs + 1000)));
        ASSERT_EQ (recorder.changes.size(), 2u);
        EXPECT_EQ (recorder.changes[1].reasonAtThatMoment, juce::String ("Heartbeat timeout"));

        const auto sinceMove = msBetween (movedAt, recorder.changes[1].at);
        EXPECT_GT (sinceMove, (double) heartbeatMs);
        EXPECT_LE (sinceMove, (double) (heartbeatMs + heartbeatSlackMs));

        // The new port carries the stream.
        unit.send (newPort, StreamTest::stateDatagram ({ { 0, 0 }, { 77, 1 } }, 1));
        ASSERT_TRUE (pumpUntilConnectedIs (true, 2000));
        EXPECT_FLOAT_EQ (valueOf ("1"), 77.0f);
    }

    TEST_F (StateStream, APortThatCannotBeBoundDoesNotLeaveTheStreamConnected)
    {
        startStream (port, someState);

        const auto blockedPort = StreamTest::freePort();
        StreamTest::PortBlocker blocker (blockedPort);
        ASSERT_TRUE (blocker.isHolding());

        const auto movedAt = SteadyClock::now();
        root().setProperty (ids::DEVICE_PORT, blockedPort, nullptr);

        ASSERT_TRUE (pumpUntilConnectedIs (false, (int) (heartbeatMs + heartbeatSlackMs + 1000)));
        EXPECT_EQ (root()[ids::UDP_CONNECTION_REASON].toString(), juce::String ("Heartbeat timeout"));
        EXPECT_GT (msBetween (movedAt, recorder.changes.back().at), (double) heartbeatMs);
    }

    TEST_F (StateStream, AFloodWaitsForTheMessageThreadAsTheLatestStateOnly)
    {
        bindUnit (port);
        ASSERT_TRUE (waitUntilBound (port));

        auto hub = UdpStreamHub::getInstance();
        RecordingListener witness;
        hub->addListener (port, &witness);

        // The message thread does not run while the unit floods the port, from
        // its own address but faster than its command channel could.
        StreamTest::Sender flood { unit.address };
        ASSERT_TRUE (flood.isBound());
        constexpr int numStates = 2000;
        juce::String last;

        for (int i = 0; i < numStates; ++i)
        {
            last = StreamTest::stateDatagram ({ { 0, 1 }, { (double) (i % 256), 1 }, { (double) ((i / 256) % 256), 1 } }, i);
            flood.send (port, last);

            if (i % 50 == 49)
                juce::Thread::sleep (1);
        }

        // The receiver is called before the witness for every datagram; make
        // sure the last one got through the socket.
        for (int i = 0; i < 50 && ! StreamTest::waitFor ([&] { return witness.sawText (last); }, 100); ++i)
            flood.send (port, last);

        ASSERT_TRUE (witness.sawText (last));
        EXPECT_GT (witness.numReceived(), 100u);
        hub->removeListener (port, &witness);

        // Now the message thread runs: the latest state, once.
        TestSupport::pumpFor (300);

        const auto expected = KSW::DeviceStateIntake::splitDatagram (last);
        ASSERT_TRUE (expected.has_value());
        ASSERT_EQ (recorder.knobsTexts.size(), 1);
        EXPECT_EQ (recorder.knobsTexts[0], expected->knobs);
        EXPECT_EQ ((int) root()[ids::COMP], numStates - 1);
        EXPECT_FLOAT_EQ (valueOf ("1"), (float) ((numStates - 1) % 256));
        EXPECT_FLOAT_EQ (valueOf ("2"), (float) (((numStates - 1) / 256) % 256));
    }

    TEST_F (StateStream, AProcessorGoneWhileItsStateWaitsLeavesNothingBehind)
    {
        bindUnit (port);
        ASSERT_TRUE (waitUntilBound (port));

        auto hub = UdpStreamHub::getInstance();
        RecordingListener witness;
        hub->addListener (port, &witness);

        for (int i = 0; i < 20 && ! witness.sawText (someState); ++i)
        {
            unit.send (port, someState);
            StreamTest::waitFor ([&] { return witness.sawText (someState); }, 100);
        }

        ASSERT_TRUE (witness.sawText (someState));
        hub->removeListener (port, &witness);

        // The state and the status are queued; the receiver goes first.
        processor->valueTreeState.state.removeListener (&recorder);
        processor.reset();
        TestSupport::pumpFor (200);
        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 1000));
    }

    TEST_F (StateStream, AReplacedTreeReceivesTheStreamAndItsOverrideFlagsAgain)
    {
        startStream (port, someState);

        auto replacement = processor->valueTreeState.copyState();

        for (auto param : replacement)
            param.removeChild (param.getChildWithName (ids::MANUAL_OVERRIDE), nullptr);

        processor->valueTreeState.replaceState (replacement);

        const auto next = StreamTest::stateDatagram ({ { 0, 0 }, { 5, 1 }, { 6, 0 } }, 9);
        unit.send (port, next);
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return (int) root()[ids::COMP] == 9; }, 2000));

        EXPECT_EQ (root()[ids::UDP_JSON_DATA_KNOBS].toString(), KSW::DeviceStateIntake::splitDatagram (next)->knobs);
        EXPECT_FLOAT_EQ (valueOf ("1"), 5.0f);

        for (int control = 0; control < 3; ++control)
        {
            const auto param = root().getChildWithProperty ("id", juce::String (control));
            const auto flag = param.getChildWithName (ids::MANUAL_OVERRIDE);
            ASSERT_TRUE (flag.isValid()) << control;
            EXPECT_EQ ((bool) flag[ids::MANUAL_OVERRIDE], control == 1) << control;
        }
    }
} // namespace
