// The discovery sweep against simulated units on networks of their own:
// every test below that needs other hosts builds two subnets of network
// namespaces joined to this test process's private namespace, so the
// broadcasts go out on real interfaces and reach real peers, and nothing
// leaves these namespaces.

#include <gtest/gtest.h>

#include "modules/common/StateIdentifiers.h"
#include "modules/ksw_broadcast/Broadcast.h"
#include "modules/ksw_broadcast/DiscoveryProtocol.h"
#include "plugin/core/PluginProcessor.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Sockets.h"
#include "tests/modules/DiscoveryTestSupport.h"
#include "tests/support/MessagePump.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/SimulatedUnit.h"
#include "tests/support/TemporaryUserFolders.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

namespace
{
    namespace ids = StateIdentifiers;

    using KSW::Broadcast;
    using KSW::DeviceList;
    using TestSupport::NetworkNamespaces;
    using TestSupport::SimulatedUnit;
    using TestSupport::SimUnitOptions;
    using TestSupport::eventIs;
    using DiscoveryTest::BackgroundSweep;
    using DiscoveryTest::PropertyLog;

    // Longest a sweep over a handful of targets may take here: the
    // exchange's own windows, its collection cap, and a busy machine.
    constexpr int sweepTimeoutMs = 30000;

    // Copies the first deviceCount entries of the module's parallel ip and serial arrays while
    // holding listLock, so a sweep thread cannot change them mid-copy. Array entries beyond the
    // count are ignored.
    DeviceList respondersOf (Broadcast& broadcast)
    {
        const juce::ScopedLock sl (broadcast.listLock);
        DeviceList list;

        for (int i = 0; i < broadcast.deviceCount; ++i)
            list.push_back ({ broadcast.ipList[i], broadcast.serialList[i] });

        return list;
    }

    int deviceCountOf (Broadcast& broadcast)
    {
        // Read under the same lock as the arrays, so the count matches what a sweep has written so
        // far.
        const juce::ScopedLock sl (broadcast.listLock);
        return broadcast.deviceCount;
    }

    double msSince (std::chrono::steady_clock::time_point start)
    {
        // Uses the monotonic clock, so wall-clock changes cannot skew the timing checks.
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    }

    juce::ValueTree deviceListChildOf (const juce::ValueTree& root)
    {
        return root.getChildWithName (ids::DEVICE_IP_LIST);
    }

    // A unit that answers discovery; it sends nothing else.
    SimUnitOptions answeringUnit (const std::string& address, const std::string& serial)
    {
        // The options turn off the unit's announcements and stream, leaving only its answers to
        // discovery requests.
        return { address, serial, 80, 50001, "announce=off,stream=off" };
    }

    // A unit that answers no request but sends datagrams of our choosing to
    // the discovery reply port of `localAddress` (this test process).
    SimUnitOptions sendingUnit (const std::string& address, const std::string& serial, const std::string& localAddress)
    {
        // Discovery answering is off, and the unit's datagrams are aimed at the reply port on
        // localAddress. Datagrams come only when a test sends one on command or switches the
        // stream on.
        return { address, serial, 80, KSW::Discovery::replyPort,
                 "announce=off,stream=off,discovery=off,rate=100,peer=" + localAddress };
    }

    std::string replyFor (const std::string& serial)
    {
        // Builds a reply that passes the name check and carries the serial, for example
        // "HLV:SN3000000001".
        return "HLV:SN" + serial;
    }

    //==============================================================================
    class DiscoverySweep : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Where namespaces cannot be created, these tests are skipped rather than failed.
            if (! network.isAvailable())
                GTEST_SKIP() << "no network namespaces here: " << network.error();
        }

        void makeModule()
        {
            // Made per test once the units run. The name "HLV" must match what replyFor writes and
            // what the simulated units answer with.
            broadcast = std::make_unique<Broadcast> ("HLV", state);
        }

        // One sweep on a thread of its own; the message thread keeps running
        // and has applied every publication when this returns.
        int sweepOnce()
        {
            // BackgroundSweep runs the call on another thread while this thread keeps the message
            // loop going. Its result is the sweep's status code.
            BackgroundSweep sweep ([this] { return broadcast->broadcastToAllInterfaces(); });
            EXPECT_TRUE (sweep.waitUntilDone (sweepTimeoutMs));
            // Publications are posted to the message thread, so they show up in state and in the
            // log only after this drain.
            EXPECT_TRUE (DiscoveryTest::drainMessages());
            return sweep.result.load();
        }

        // The units' replies in the order they were sent, across simulators
        // given in the order their networks are asked.
        static DeviceList repliesSentBy (std::initializer_list<SimulatedUnit*> sims, const std::map<std::string, std::string>& serials)
        {
            // Events are read one simulator at a time. Order across networks is therefore the
            // order in which sims are passed, and within one simulator it is the order the replies
            // were sent.
            DeviceList list;

            for (auto* sim : sims)
                for (const auto& event : sim->events (eventIs ("discovery_reply")))
                    list.push_back ({ event.unit, serials.at (event.unit) });

            return list;
        }

        // The sweeps log their steps: never into the real user's folders.
        TestSupport::TemporaryUserFolders folders;
        // Owns the namespaces and the simulators started in them. Declared before broadcast, so it
        // outlives the module.
        NetworkNamespaces network;
        juce::ValueTree state { "HLV" };
        // Records every change to the listed properties of state in order, so tests can check the
        // sequence of published values and not just the final one.
        PropertyLog log { state, { ids::BROADCAST, ids::DEVICE_COUNT, ids::CONNECTION, ids::SERIAL } };
        // Null until makeModule. Declared last, so it is destroyed first, before the tree, log,
        // namespaces and folders it relies on.
        std::unique_ptr<Broadcast> broadcast;
    };

    //==============================================================================
    TEST_F (DiscoverySweep, FindsEveryUnitOnTwoSubnetsAndListsThemInArrivalOrder)
    {
        const auto* first = network.addSubnet (1, 3);
        ASSERT_NE (first, nullptr) << network.error();
        const auto* second = network.addSubnet (2, 2);
        ASSERT_NE (second, nullptr) << network.error();

        // Keyed by host address, so each reply event can be paired with its unit's serial.
        const std::map<std::string, std::string> serials {
            { first->hosts[0], "1000000001" }, { first->hosts[1], "1000000002" }, { first->hosts[2], "1000000003" },
            { second->hosts[0], "2000000001" }, { second->hosts[1], "2000000002" },
        };

        auto* simOne = network.startUnits (*first, { answeringUnit (first->hosts[0], "1000000001"),
                                                     answeringUnit (first->hosts[1], "1000000002"),
                                                     answeringUnit (first->hosts[2], "1000000003") });
        ASSERT_NE (simOne, nullptr) << network.error();
        auto* simTwo = network.startUnits (*second, { answeringUnit (second->hosts[0], "2000000001"),
                                                      answeringUnit (second->hosts[1], "2000000002") });
        ASSERT_NE (simTwo, nullptr) << network.error();

        makeModule();
        ASSERT_EQ (sweepOnce(), Broadcast::sweepRan);

        const auto found = respondersOf (*broadcast);
        // The expected order assumes the first subnet's row precedes the second's in the interface
        // table, since rows are asked in table order.
        const auto expected = repliesSentBy ({ simOne, simTwo }, serials);
        ASSERT_EQ (expected.size(), 5u);
        EXPECT_EQ (found, expected);

        // Counted up from the reset, one publication per unit, in order.
        EXPECT_EQ (log.intsOf (ids::DEVICE_COUNT), (std::vector<int> { 0, 1, 2, 3, 4, 5 }));
        EXPECT_EQ (KSW::readDeviceList (deviceListChildOf (state)), expected);

        // BROADCAST goes true when the exchange starts and false when it ends. The first and last
        // logged values and the final state are all checked.
        const auto broadcastValues = log.valuesOf (ids::BROADCAST);
        ASSERT_FALSE (broadcastValues.empty());
        EXPECT_TRUE ((bool) broadcastValues.front());
        EXPECT_FALSE ((bool) broadcastValues.back());
        EXPECT_FALSE ((bool) state[ids::BROADCAST]);

        // Written as the integer 1, which reads as connected.
        ASSERT_FALSE (log.valuesOf (ids::CONNECTION).empty());
        // isInt rules out a bool, which would also read as true.
        EXPECT_TRUE (log.valuesOf (ids::CONNECTION).front().isInt());
        EXPECT_TRUE ((bool) state[ids::CONNECTION]);

        // The root had no serial: the serial published belongs to the unit
        // remembered as the first found.
        const auto firstFound = [&] { const juce::ScopedLock sl (broadcast->listLock); return broadcast->firstFoundIp; }();
        // firstFoundIp is copied under the lock, then looked up among the found units to get the
        // serial the module should have published.
        const auto index = std::find_if (found.begin(), found.end(), [&] (const auto& e) { return e.ip == firstFound; });
        ASSERT_NE (index, found.end()) << firstFound;
        EXPECT_EQ (state[ids::SERIAL].toString(), index->serial);
    }

    TEST_F (DiscoverySweep, AsksEveryInterfaceRowOnceAlsoWhenTwoRowsShareABroadcastAddress)
    {
        const auto* first = network.addSubnet (1, 2);
        ASSERT_NE (first, nullptr) << network.error();
        const auto* second = network.addSubnet (2, 1);
        ASSERT_NE (second, nullptr) << network.error();

        // A second address of the first network: two rows, one broadcast address.
        ASSERT_TRUE (network.addLocalAddress (*first, 100)) << network.error();

        auto* simOne = network.startUnits (*first, { answeringUnit (first->hosts[0], "1000000001"),
                                                     answeringUnit (first->hosts[1], "1000000002") });
        ASSERT_NE (simOne, nullptr) << network.error();
        auto* simTwo = network.startUnits (*second, { answeringUnit (second->hosts[0], "2000000001") });
        ASSERT_NE (simTwo, nullptr) << network.error();

        makeModule();
        ASSERT_EQ (sweepOnce(), Broadcast::sweepRan);

        const auto requestsTo = [] (SimulatedUnit* sim, const std::string& unit)
        {
            return sim->events (eventIs ("discovery_request", unit));
        };

        // The request has no terminating zero, so the expected data is built from its length.
        const auto request = std::string (KSW::Discovery::requestText, KSW::Discovery::requestSize);

        // The first network has two rows, so each of its units must see two requests, while the
        // unit on the second network sees one. Every request must carry the fixed bytes, go to its
        // subnet's broadcast address with the broadcast flag set, and come from the reply port.
        for (const auto& [sim, subnet, unit, expectedRequests] :
             { std::tuple { simOne, first, first->hosts[0], 2u }, std::tuple { simOne, first, first->hosts[1], 2u },
               std::tuple { simTwo, second, second->hosts[0], 1u } })
        {
            SCOPED_TRACE (unit);
            const auto requests = requestsTo (sim, unit);
            ASSERT_EQ (requests.size(), expectedRequests);

            for (const auto& event : requests)
            {
                EXPECT_EQ (event.text ("data"), request);
                EXPECT_EQ (event.text ("to"), subnet->broadcastAddress);
                EXPECT_TRUE (event.flag ("broadcast"));
                // The text after the last colon of the peer address is the sender's port. It must
                // be the reply port, so units answer where the module listens.
                EXPECT_EQ (event.peer.substr (event.peer.rfind (':') + 1), std::to_string (KSW::Discovery::replyPort));
            }
        }

        // The second ask of the first network found the same units again:
        // repeats are not recorded twice.
        EXPECT_EQ (deviceCountOf (*broadcast), 3);
        // Three units across both networks, each recorded once, although the first network's two
        // units answered twice.
        EXPECT_EQ (KSW::readDeviceList (deviceListChildOf (state)).size(), 3u);
    }

    //==============================================================================
    // The exchange's windows: the first datagram must come within 1 s of the
    // request, each further one within 0.5 s of the one before. The units
    // here answer no request; they send replies at chosen times after the
    // request reached their network.
    TEST_F (DiscoverySweep, TakesTheFirstReplyWithinOneSecondAndEachNextWithinHalfASecond)
    {
        const auto* subnet = network.addSubnet (1, 3);
        ASSERT_NE (subnet, nullptr) << network.error();

        const auto& a = subnet->hosts[0];
        const auto& b = subnet->hosts[1];
        const std::map<std::string, std::string> serials { { a, "3000000001" }, { b, "3000000002" } };

        auto* sim = network.startUnits (*subnet, { sendingUnit (a, serials.at (a), subnet->localAddress),
                                                   sendingUnit (b, serials.at (b), subnet->localAddress) },
                                        { "--quiet-stream" });
        ASSERT_NE (sim, nullptr) << network.error();

        struct Send { std::string unit; int afterRequestMs; };

        struct Case
        {
            const char* what;
            std::vector<Send> sends;
            std::vector<std::string> recorded;
        };

        // In the first case, 500 ms falls inside the 1 s first window. In the second, 1600 ms
        // misses it and nothing is recorded. In the third, b comes 200 ms after a, inside the 0.5
        // s window. In the fourth, b comes 1000 ms after a, so the exchange has ended before b
        // arrives.
        const Case cases[] = {
            { "first reply half a second after the request", { { a, 500 } }, { a } },
            { "first reply after more than a second", { { a, 1600 } }, {} },
            { "next reply 0.2 s after the first", { { a, 200 }, { b, 400 } }, { a, b } },
            { "next reply a second after the first", { { a, 200 }, { b, 1200 } }, { a } },
        };

        // One module serves every case, so each case relies on the previous exchange having ended.
        makeModule();

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            // Cleared per case, so the CONNECTION check sees only this case's writes.
            log.changes.clear();
            // Events are counted from here, so the script waits for this case's request and not an
            // earlier one.
            const auto fromEvent = sim->eventCount();

            BackgroundSweep sweep ([this] { return broadcast->broadcastToAllInterfaces(); });

            std::thread script ([&]
            {
                // Send times are measured from when the simulator logged the request reaching its
                // network, not from when the sweep started.
                const auto request = sim->waitForEvent (eventIs ("discovery_request"), 5000, fromEvent);

                // With no request within 5 s the script sends nothing, and the checks below report
                // the miss.
                if (! request.has_value())
                    return;

                for (const auto& send : c.sends)
                {
                    std::this_thread::sleep_until (request->time() + std::chrono::milliseconds (send.afterRequestMs));
                    // Makes the named unit send the quoted reply text as a datagram toward the
                    // reply port.
                    sim->run ("datagram " + send.unit + " " + SimulatedUnit::quote (replyFor (serials.at (send.unit))));
                }
            });

            EXPECT_TRUE (sweep.waitUntilDone (sweepTimeoutMs));
            // Joined after the sweep ends, so the script thread never outlives this iteration's
            // captured case.
            script.join();
            EXPECT_TRUE (DiscoveryTest::drainMessages());

            ASSERT_EQ (sweep.result.load(), Broadcast::sweepRan);

            DeviceList expected;

            for (const auto& unit : c.recorded)
                expected.push_back ({ unit, serials.at (unit) });

            EXPECT_EQ (respondersOf (*broadcast), expected);

            // Nothing arrived in time: no answer, so no connection and no list.
            EXPECT_EQ (log.valuesOf (ids::CONNECTION).empty(), c.recorded.empty());
            EXPECT_FALSE ((bool) state[ids::BROADCAST]);

            // The next case starts from a clean slate.
            state.removeProperty (ids::CONNECTION, nullptr);
            // Keeps the cases apart by one next-reply window before the next request goes out.
            std::this_thread::sleep_for (std::chrono::milliseconds (Broadcast::nextReplyWindowMs));
        }
    }

    TEST_F (DiscoverySweep, IgnoresRepliesWithoutTheDeviceNameAsAWholeWordButCountsThemAsAnAnswer)
    {
        const auto* subnet = network.addSubnet (1, 4);
        ASSERT_NE (subnet, nullptr) << network.error();
        const auto& hosts = subnet->hosts;

        auto* sim = network.startUnits (*subnet, { answeringUnit (hosts[0], "4000000001"), answeringUnit (hosts[1], "4000000002"),
                                                   answeringUnit (hosts[2], "4000000003"), answeringUnit (hosts[3], "4000000004") });
        ASSERT_NE (sim, nullptr) << network.error();

        // The discovery-reply command changes the text a unit answers with. hosts[0] keeps its
        // normal reply for the first sweep.
        const auto replyWith = [&] (const std::string& unit, const std::string& text)
        {
            return sim->run ("discovery-reply " + unit + " " + SimulatedUnit::quote (text));
        };

        // "HLVX" is followed by a letter, "1HLV" is preceded by a digit, and "hlv" differs in
        // case, so all three fail the whole-word check.
        ASSERT_TRUE (replyWith (hosts[1], "HLVX:SN4000000002"));
        ASSERT_TRUE (replyWith (hosts[2], "1HLV:SN4000000003"));
        ASSERT_TRUE (replyWith (hosts[3], "hlv:SN4000000004"));

        makeModule();
        ASSERT_EQ (sweepOnce(), Broadcast::sweepRan);
        // Only hosts[0] is recorded. The published tree list must match the module's own arrays.
        EXPECT_EQ (respondersOf (*broadcast), (DeviceList { { hosts[0], "4000000001" } }));
        EXPECT_EQ (KSW::readDeviceList (deviceListChildOf (state)), respondersOf (*broadcast));

        // Now no reply carries the name: nothing is recorded, yet the
        // network answered, so the link counts as up and the (empty) list
        // is published.
        ASSERT_TRUE (replyWith (hosts[0], "HLV4000000001"));
        // Removed so the log shows CONNECTION being written again by this sweep, even though every
        // reply is rejected.
        state.removeProperty (ids::CONNECTION, nullptr);
        log.changes.clear();

        ASSERT_EQ (sweepOnce(), Broadcast::sweepRan);
        EXPECT_EQ (deviceCountOf (*broadcast), 0);
        EXPECT_EQ (deviceListChildOf (state).getNumChildren(), 0);
        // A single write of 1 follows from the network answering at all, not from any unit being
        // recorded.
        EXPECT_EQ (log.intsOf (ids::CONNECTION), (std::vector<int> { 1 }));
    }

    TEST_F (DiscoverySweep, ALaterSweepOverwritesIndexByIndexAndListsOnlyWhatItFound)
    {
        const auto* subnet = network.addSubnet (1, 3);
        ASSERT_NE (subnet, nullptr) << network.error();
        const auto& hosts = subnet->hosts;

        auto* sim = network.startUnits (*subnet, { answeringUnit (hosts[0], "5000000001"), answeringUnit (hosts[1], "5000000002"),
                                                   answeringUnit (hosts[2], "5000000003") });
        ASSERT_NE (sim, nullptr) << network.error();

        makeModule();
        ASSERT_EQ (sweepOnce(), Broadcast::sweepRan);
        // before is in arrival order. The loop below takes down every unit but the last one,
        // before[2].
        const auto before = respondersOf (*broadcast);
        ASSERT_EQ (before.size(), 3u);

        // Only the unit that answered last is still there.
        for (std::size_t i = 0; i + 1 < before.size(); ++i)
            ASSERT_TRUE (sim->run ("down " + before[i].ip.toStdString()));

        log.changes.clear();
        ASSERT_EQ (sweepOnce(), Broadcast::sweepRan);

        // The lock is held for all the checks below, so the arrays and count are read as one
        // snapshot.
        const juce::ScopedLock sl (broadcast->listLock);
        EXPECT_EQ (broadcast->deviceCount, 1);
        // The one unit found is written over index 0.
        EXPECT_EQ (broadcast->ipList[0], before[2].ip);
        EXPECT_EQ (broadcast->serialList[0], before[2].serial);

        // Left from the first sweep, beyond the count.
        EXPECT_EQ (broadcast->ipList[1], before[1].ip);
        // The arrays keep their length from the first sweep: index 1 still holds before[1] and
        // index 2 still holds before[2]. Only deviceCount limits what counts as found.
        EXPECT_EQ (broadcast->ipList[2], before[2].ip);

        EXPECT_EQ (KSW::readDeviceList (deviceListChildOf (state)), (DeviceList { before[2] }));
        // The count is reset to 0 and counted up once, and the published list holds only the unit
        // found.
        EXPECT_EQ (log.intsOf (ids::DEVICE_COUNT), (std::vector<int> { 0, 1 }));
    }

    TEST_F (DiscoverySweep, PublishesASerialOnlyWhileTheRootHasNone)
    {
        const auto* subnet = network.addSubnet (1, 2);
        ASSERT_NE (subnet, nullptr) << network.error();

        auto* sim = network.startUnits (*subnet, { answeringUnit (subnet->hosts[0], "6000000001"),
                                                   answeringUnit (subnet->hosts[1], "6000000002") });
        ASSERT_NE (sim, nullptr) << network.error();

        // A root that already has a serial must keep it: the sweep writes neither SERIAL nor
        // firstFoundIp.
        state.setProperty (ids::SERIAL, "9999999999", nullptr);
        makeModule();
        // Cleared after the module is made, so the log covers only the sweep.
        log.changes.clear();

        ASSERT_EQ (sweepOnce(), Broadcast::sweepRan);
        EXPECT_EQ (deviceCountOf (*broadcast), 2);
        EXPECT_TRUE (log.valuesOf (ids::SERIAL).empty());
        EXPECT_EQ (state[ids::SERIAL].toString(), juce::String ("9999999999"));
        EXPECT_EQ ([&] { const juce::ScopedLock sl (broadcast->listLock); return broadcast->firstFoundIp; }(), juce::String());

        // Once the root has lost its serial, the module sees it at once.
        state.removeProperty (ids::SERIAL, nullptr);
        // The sweep must read the root's current state, not a serial seen when the module was
        // made.
        ASSERT_EQ (sweepOnce(), Broadcast::sweepRan);

        const auto found = respondersOf (*broadcast);
        const auto firstFound = [&] { const juce::ScopedLock sl (broadcast->listLock); return broadcast->firstFoundIp; }();
        const auto unit = std::find_if (found.begin(), found.end(), [&] (const auto& e) { return e.ip == firstFound; });
        ASSERT_NE (unit, found.end());
        // The published serial belongs to whichever unit the module remembered as found first.
        EXPECT_EQ (state[ids::SERIAL].toString(), unit->serial);
    }

    //==============================================================================
    // A scheduled sweep and a device search may sweep at the same time. The
    // second must not reset the count and lists under the first: it joins
    // the running sweep, and both callers see the whole result.
    TEST_F (DiscoverySweep, ASecondSweepJoinsTheRunningOneInsteadOfResettingIt)
    {
        const auto* first = network.addSubnet (1, 3);
        ASSERT_NE (first, nullptr) << network.error();
        const auto* second = network.addSubnet (2, 2);
        ASSERT_NE (second, nullptr) << network.error();

        auto* simOne = network.startUnits (*first, { answeringUnit (first->hosts[0], "7000000001"),
                                                     answeringUnit (first->hosts[1], "7000000002"),
                                                     answeringUnit (first->hosts[2], "7000000003") });
        ASSERT_NE (simOne, nullptr) << network.error();
        auto* simTwo = network.startUnits (*second, { answeringUnit (second->hosts[0], "7000000004"),
                                                      answeringUnit (second->hosts[1], "7000000005") });
        ASSERT_NE (simTwo, nullptr) << network.error();

        makeModule();

        BackgroundSweep scheduled ([this] { return broadcast->broadcastToAllInterfaces(); });

        // The first network is being asked: start the second sweep now.
        ASSERT_TRUE (simOne->waitForEvent (eventIs ("discovery_reply"), 5000).has_value());
        // Started only once the first network has replied, so this call arrives while the
        // scheduled exchange is running.
        BackgroundSweep search ([this] { return broadcast->broadcastToAllInterfaces(); });

        ASSERT_TRUE (scheduled.waitUntilDone (sweepTimeoutMs));
        EXPECT_EQ (scheduled.result.load(), Broadcast::sweepRan);
        // Checked before the search ends: the scheduled sweep must already see all five units, so
        // the joining call reset nothing under it.
        EXPECT_EQ (respondersOf (*broadcast).size(), 5u) << "the first sweep's result was reset under it";

        ASSERT_TRUE (search.waitUntilDone (sweepTimeoutMs));
        EXPECT_EQ (search.result.load(), Broadcast::sweepRan);
        EXPECT_EQ (respondersOf (*broadcast).size(), 5u);
        ASSERT_TRUE (DiscoveryTest::drainMessages());

        // One sweep's worth of requests and one count from 0 to 5.
        EXPECT_EQ (simOne->events (eventIs ("discovery_request")).size(), 3u);
        // Three requests on the first network and two on the second, one per unit: a single
        // sweep's worth.
        EXPECT_EQ (simTwo->events (eventIs ("discovery_request")).size(), 2u);
        // A single run from 0 to 5 shows the search never published a reset of its own.
        EXPECT_EQ (log.intsOf (ids::DEVICE_COUNT), (std::vector<int> { 0, 1, 2, 3, 4, 5 }));
        EXPECT_EQ (KSW::readDeviceList (deviceListChildOf (state)).size(), 5u);
    }

    //==============================================================================
    // A peer that never falls silent: the unit's stream is aimed at our
    // discovery port with a valid reply as its payload.
    class DiscoveryFlood : public DiscoverySweep
    {
    protected:
        void SetUp() override
        {
            DiscoverySweep::SetUp();

            // The base SetUp may skip. IsSkipped stops this one before it builds a subnet in a
            // namespace that is not there.
            if (IsSkipped())
                return;

            subnet = network.addSubnet (1, 1);
            ASSERT_NE (subnet, nullptr) << network.error();

            flooder = subnet->hosts[0];
            sim = network.startUnits (*subnet, { sendingUnit (flooder, "8000000001", subnet->localAddress) }, { "--quiet-stream" });
            ASSERT_NE (sim, nullptr) << network.error();
            // Every streamed datagram carries a valid reply, so each one passes the name check.
            ASSERT_TRUE (sim->run ("payload " + flooder + " " + SimulatedUnit::quote (replyFor ("8000000001"))));

            makeModule();
        }

        // ASSERT_TRUE in a void helper returns only from the helper, but it still marks the test
        // as failed.
        void startFlood() { ASSERT_TRUE (sim->run ("stream " + flooder + " on")); }

        void stopFlood()
        {
            // sim stays null when SetUp stopped early, and TearDown calls this in that case too.
            if (sim != nullptr)
                sim->run ("stream " + flooder + " off");
        }

        // Stops the stream even after a failed test, before the fixture's members are destroyed.
        void TearDown() override { stopFlood(); }

        const NetworkNamespaces::Subnet* subnet = nullptr;
        std::string flooder;
        SimulatedUnit* sim = nullptr;
    };

    TEST_F (DiscoveryFlood, AnExchangeThatNeverFallsSilentEndsAtItsCollectionCap)
    {
        startFlood();

        BackgroundSweep sweep ([this] { return broadcast->broadcastToAllInterfaces(); });
        // Allows the first-reply window plus the collection cap, with 5 s to spare for a busy
        // machine.
        const bool ended = sweep.waitUntilDone (Broadcast::firstReplyWindowMs + Broadcast::maximumCollectionMs + 5000);

        if (! ended)
            stopFlood();   // so that the exchange can end and the test with it

        ASSERT_TRUE (ended) << "the exchange did not end while replies kept coming";
        // Ended by the cap, the sweep still reports that it ran.
        EXPECT_EQ (sweep.result.load(), Broadcast::sweepRan);

        // It was the cap, not a silence, that ended it.
        EXPECT_GE (sweep.elapsedMs(), Broadcast::maximumCollectionMs - 100);

        // Hundreds of datagrams, one unit.
        EXPECT_EQ (respondersOf (*broadcast), (DeviceList { { flooder, "8000000001" } }));
    }

    TEST_F (DiscoveryFlood, AnAbortEndsTheSweepsWaitAndTheRunningExchange)
    {
        startFlood();

        BackgroundSweep sweep ([this] { return broadcast->broadcastToAllInterfaces(); });
        ASSERT_TRUE (sim->waitForEvent (eventIs ("discovery_request"), 5000).has_value());
        // Waiting for the request and then pumping 300 ms puts the abort in the middle of an
        // exchange with replies still arriving.
        TestSupport::pumpFor (300);

        // abortRequested is an atomic flag, so setting it from this thread needs no lock.
        broadcast->abortRequested = true;
        const auto abortedAt = std::chrono::steady_clock::now();

        // Far less than the cap that would end it otherwise.
        ASSERT_TRUE (sweep.waitUntilDone (2000));
        // An aborted sweep still returns sweepRan.
        EXPECT_EQ (sweep.result.load(), Broadcast::sweepRan);

        // The exchange itself has ended too: it published its end while the
        // flood goes on.
        EXPECT_TRUE (TestSupport::pumpUntil ([this] { return state.hasProperty (ids::BROADCAST) && ! (bool) state[ids::BROADCAST]; }, 2000));
        // Measured from the abort, not from the start of the sweep.
        EXPECT_LT (msSince (abortedAt), Broadcast::maximumCollectionMs);
    }

    TEST_F (DiscoveryFlood, DeletingTheModuleEndsItsRunningExchangeAndWaitingSweep)
    {
        startFlood();

        BackgroundSweep sweep ([this] { return broadcast->broadcastToAllInterfaces(); });
        ASSERT_TRUE (sim->waitForEvent (eventIs ("discovery_request"), 5000).has_value());
        TestSupport::pumpFor (300);

        // Fetched before the module goes, so the test can check afterwards that nothing was
        // written into it.
        const auto list = deviceListChildOf (state);
        const auto startedAt = std::chrono::steady_clock::now();
        // Destroying the module must stop the flooded exchange and release the sweep thread
        // waiting on it.
        broadcast.reset();

        // Well inside the module's own 3 s allowance for a running exchange.
        EXPECT_LT (msSince (startedAt), 2500.0);
        // The sweep thread must return soon after the module is gone.
        ASSERT_TRUE (sweep.waitUntilDone (1000));

        // What the gone module posted finds nothing to do.
        EXPECT_TRUE (DiscoveryTest::drainMessages());
        // The list child gets no entries from the module's queued publications.
        EXPECT_EQ (list.getNumChildren(), 0);
    }

    //==============================================================================
    TEST_F (DiscoverySweep, AnExchangeThatCannotBindItsPortAsksNothingAndFindsNothing)
    {
        const auto* subnet = network.addSubnet (1, 1);
        ASSERT_NE (subnet, nullptr) << network.error();
        auto* sim = network.startUnits (*subnet, { answeringUnit (subnet->hosts[0], "9000000001") });
        ASSERT_NE (sim, nullptr) << network.error();

        // Held without address reuse, the reply port cannot be shared.
        Platform::UdpOptions exclusive;
        exclusive.reuseAddress = false;
        // Bound to the reply port with reuse off and held for the whole test, so the module's own
        // bind on that port fails.
        const auto blocker = Platform::openUdp ({}, KSW::Discovery::replyPort, exclusive);
        ASSERT_TRUE (blocker.ok());

        makeModule();
        ASSERT_EQ (sweepOnce(), Broadcast::sweepRan);

        // With the bind failed no request goes out and nothing is found. CONNECTION is never
        // written, and BROADCAST still ends false.
        EXPECT_TRUE (sim->events (eventIs ("discovery_request")).empty());
        EXPECT_EQ (deviceCountOf (*broadcast), 0);
        EXPECT_TRUE (log.valuesOf (ids::CONNECTION).empty());
        EXPECT_FALSE ((bool) state[ids::BROADCAST]);
    }

    TEST_F (DiscoverySweep, PublicationsMadeAfterTheTreeWasReplacedLandOnTheNewTree)
    {
        const auto* subnet = network.addSubnet (1, 1);
        ASSERT_NE (subnet, nullptr) << network.error();
        auto* sim = network.startUnits (*subnet, { answeringUnit (subnet->hosts[0], "9100000001") });
        ASSERT_NE (sim, nullptr) << network.error();

        makeModule();
        BackgroundSweep sweep ([this] { return broadcast->broadcastToAllInterfaces(); });
        // A unit has already replied, so the exchange is still running when the root is replaced.
        ASSERT_TRUE (sim->waitForEvent (eventIs ("discovery_reply"), 5000).has_value());

        // As a preset load does, on the message thread.
        juce::ValueTree replacement ("HLV");
        replacement.setProperty (ids::SERIAL, "1234567890", nullptr);
        // state now refers to the replacement tree. Publications made from here on are expected to
        // land on it.
        state = replacement;

        ASSERT_TRUE (sweep.waitUntilDone (sweepTimeoutMs));
        ASSERT_TRUE (DiscoveryTest::drainMessages());

        // The exchange ended after the replacement.
        EXPECT_TRUE (replacement.hasProperty (ids::BROADCAST));
        EXPECT_FALSE ((bool) replacement[ids::BROADCAST]);
        // The replacement's serial survives because a root with a serial is never given one by the
        // sweep.
        EXPECT_EQ (replacement[ids::SERIAL].toString(), juce::String ("1234567890"));
    }

    TEST_F (DiscoverySweep, AListPostedByAModuleThatIsGoneChangesNothing)
    {
        const auto* subnet = network.addSubnet (1, 2);
        ASSERT_NE (subnet, nullptr) << network.error();
        auto* sim = network.startUnits (*subnet, { answeringUnit (subnet->hosts[0], "9200000001"),
                                                   answeringUnit (subnet->hosts[1], "9200000002") });
        ASSERT_NE (sim, nullptr) << network.error();

        makeModule();

        // Swept without running the message loop: every publication waits.
        int result = 0;
        // A plain thread with an immediate join keeps the message loop idle, so every publication
        // stays queued until the drain.
        std::thread worker ([&] { result = broadcast->broadcastToAllInterfaces(); });
        worker.join();
        ASSERT_EQ (result, Broadcast::sweepRan);

        const auto list = deviceListChildOf (state);
        // The module is destroyed while its list publication is still queued.
        broadcast.reset();
        ASSERT_TRUE (DiscoveryTest::drainMessages());

        // The tree's own publications still land; the module's list does not.
        EXPECT_EQ ((int) state[ids::DEVICE_COUNT], 2);
        // DEVICE_COUNT reaches 2 on the tree, yet the list child stays empty because the module
        // that posted it is gone.
        EXPECT_EQ (list.getNumChildren(), 0);
    }

    //==============================================================================
    // Without other networks: this process's namespace holds loopback only.
    class DiscoveryWithoutNetwork : public ::testing::Test
    {
    protected:
        TestSupport::TemporaryUserFolders folders;
        juce::ValueTree state { "HLV" };
        PropertyLog log { state, { ids::BROADCAST, ids::DEVICE_COUNT, ids::CONNECTION } };

        // Collects the non-empty lines of every .txt log the module wrote under the temporary
        // local app data folder.
        juce::StringArray logLines() const
        {
            juce::StringArray lines;
            const auto folder = folders.folders().localAppData.getChildFile ("Korvane Signalwerk").getChildFile ("HLV");

            for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.txt"))
                lines.addLines (file.loadFileAsString());

            lines.removeEmptyStrings();
            return lines;
        }

        // Seeds a stale list and a count of 7. A sweep with no target must then clear the list,
        // publish a count of 0 once and leave CONNECTION alone. It must also write BROADCAST
        // exactly twice, true then false.
        void expectEndsWithoutTarget (Broadcast& broadcast)
        {
            // Left from an earlier sweep.
            auto list = deviceListChildOf (state);
            KSW::writeDeviceList (list, { { "10.9.9.9", "1111111111" } });
            state.setProperty (ids::DEVICE_COUNT, 7, nullptr);
            log.changes.clear();

            BackgroundSweep sweep ([&] { return broadcast.broadcastToAllInterfaces(); });
            ASSERT_TRUE (sweep.waitUntilDone (5000));
            ASSERT_TRUE (DiscoveryTest::drainMessages());

            EXPECT_EQ (sweep.result.load(), Broadcast::sweepHadNoTarget);
            EXPECT_EQ (list.getNumChildren(), 0);
            EXPECT_EQ (log.intsOf (ids::DEVICE_COUNT), (std::vector<int> { 0 }));
            EXPECT_TRUE (log.valuesOf (ids::CONNECTION).empty());

            const auto broadcastValues = log.valuesOf (ids::BROADCAST);
            ASSERT_EQ (broadcastValues.size(), 2u);
            EXPECT_TRUE ((bool) broadcastValues[0]);
            EXPECT_FALSE ((bool) broadcastValues[1]);
        }
    };

    TEST_F (DiscoveryWithoutNetwork, WithOnlyLoopbackTheSweepHasNoTargetAndLogsOnlyItsStart)
    {
        // Read before the module is made. Any non-loopback row here would give the sweep a target
        // and spoil the test.
        const auto table = Platform::InterfaceLister::system().listIpv4Interfaces();
        ASSERT_TRUE (table.has_value());
        ASSERT_TRUE (std::all_of (table->begin(), table->end(), [] (const auto& row) { return row.isLoopback; }))
            << "this test expects the test process's private namespace with loopback only";

        Broadcast broadcast ("HLV", state);
        expectEndsWithoutTarget (broadcast);

        const auto lines = logLines();
        // Exactly one line, the start entry: a sweep with no target logs nothing further.
        ASSERT_EQ (lines.size(), 1);
        EXPECT_TRUE (lines[0].startsWith ("1:::Start Broadcast To All Interfaces:::ksw_broadcast/Broadcast.cpp:::")) << lines[0];
    }

    TEST_F (DiscoveryWithoutNetwork, AnInterfaceListThatCannotBeReadEndsTheSweepTheSameWay)
    {
        // A lister reporting nullopt, a table that could not be read, must end the sweep like a
        // table with no target.
        Platform::FixedInterfaceLister unreadable (std::nullopt);
        Broadcast broadcast ("HLV", state, unreadable);
        expectEndsWithoutTarget (broadcast);
    }

    TEST_F (DiscoveryWithoutNetwork, TheModuleAddsItsEmptyDeviceListAsTheLastChildAndKeepsFiveEmptySerials)
    {
        // An existing child shows that the module appends its list after the children already
        // there.
        state.appendChild (juce::ValueTree ("PARAM"), nullptr);

        Broadcast broadcast ("HLV", state);

        ASSERT_EQ (state.getNumChildren(), 2);
        EXPECT_TRUE (state.getChild (1).hasType (ids::DEVICE_IP_LIST));
        EXPECT_EQ (state.getChild (1).getNumChildren(), 0);

        const juce::ScopedLock sl (broadcast.listLock);
        EXPECT_EQ (broadcast.deviceCount, 0);
        // serialList starts with five empty entries, while ipList starts empty and deviceCount is
        // 0.
        EXPECT_EQ (broadcast.serialList, juce::StringArray ("", "", "", "", ""));
        EXPECT_TRUE (broadcast.ipList.isEmpty());
        EXPECT_FALSE (broadcast.abortRequested.load());
    }

    TEST_F (DiscoveryWithoutNetwork, AProcessorHoldsOneDiscoveryModuleWithItsDeviceList)
    {
        // The processor builds its own module, so its state must hold exactly one DEVICE_IP_LIST
        // child.
        auto processor = std::make_unique<KSW::PluginProcessor>();
        const auto& root = processor->valueTreeState.state;

        int lists = 0;

        for (const auto& child : root)
            lists += child.hasType (ids::DEVICE_IP_LIST) ? 1 : 0;

        EXPECT_EQ (lists, 1);
        processor.reset();
    }
} // namespace
