// The device search end to end: the stored address first, then discovery by
// broadcast, against simulated units. Units that must be found by broadcast
// live on a subnet of network namespaces joined to this test process, so the
// sweep goes out on a real interface; stored-address cases that need no
// sweep use units on loopback addresses of this process.
//
// What the search publishes is recorded by a tree listener in the order the
// message thread applies it.

#include "UnitTestSupport.h"

#include "modules/ksw_broadcast/Broadcast.h"
#include "modules/ksw_device_finder/DeviceFinder.h"
#include "modules/ksw_tcp_ip/TcpIp.h"
#include "tests/core/ControlPathTestSupport.h"
#include "tests/modules/DiscoveryTestSupport.h"
#include "tests/support/MessagePump.h"
#include "tests/support/NetworkNamespaces.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{
    namespace ids = StateIdentifiers;

    using KSW::Broadcast;
    using KSW::DeviceFinder;
    using KSW::TcpIp;
    using DiscoveryTest::BackgroundSweep;
    using DiscoveryTest::PropertyLog;
    using TestSupport::eventIs;
    using TestSupport::NetworkNamespaces;
    using TestSupport::SimulatedUnit;
    using TestSupport::SimUnitOptions;

    // A whole search here: a sweep of one subnet, a few identity and port
    // requests, a busy machine.
    constexpr int searchTimeoutMs = 40000;

    // The root from makeStateRoot, every simulated unit and makeModules all use this HTTP port,
    // unless a test passes its own. The last test does that, because its loopback peer listens on
    // a port of its own.
    constexpr int httpPort = 8080;
    constexpr int streamPort = UnitTestSupport::unitStreamPort;

    // Appended to the found and wrong-unit texts below. countLines matches by substring, so a log
    // line counts only if it holds the whole text, tag included.
    const std::string sourceTag = ":::ksw_device_finder/DeviceFinder.cpp:::";
    const std::string foundAtStoredAddress = "35:::Device gefunden " + sourceTag;
    const std::string foundByBroadcast = "35::: Mit Broadcast Device gefunden " + sourceTag;
    const std::string wrongUnitAtStoredAddress =
        "121:::Could load a ip and a device is answering but has not the right device name or serial number" + sourceTag;
    // Carries no source tag, so a line counts as soon as it contains this text; the SecondSweep
    // cases expect one such line per sweep.
    const std::string sweepStarted = "1:::Start Broadcast To All Interfaces:::";

    // Everything the search publishes, and BROADCAST, which marks the sweep.
    const std::vector<juce::Identifier> searchProperties {
        ids::SEARCHING_DEVICE_NUMBER, ids::DEVICE_IP, ids::SERIAL, ids::DEVICE_PORT, ids::DEVICE_FINDER,
        ids::CONNECTION, ids::DEVICE_CHECKER, ids::DEVICE_FINDER_RESULT, ids::SERIAL_ALERT_WRONG_SERIAL,
        ids::DEVICE_FINDER_SEARCHING, ids::BROADCAST
    };

    // "NAME=value", with the value's type visible: the sweep writes
    // CONNECTION as the integer 1, the search as true.
    std::string describe (const PropertyLog::Change& change)
    {
        // The boolean branch comes first so booleans print as true or false. An integer keeps its
        // digits, so CONNECTION=true from the search and CONNECTION=1 from the sweep stay
        // distinct.
        const auto& value = change.value;
        std::string text = change.property.toString().toStdString() + "=";

        if (value.isBool())
            return text + ((bool) value ? "true" : "false");

        return text + value.toString().toStdString();
    }

    using Sequence = std::vector<std::string>;

    // Builds expected entries in the same NAME=value form as describe, so expected and logged
    // sequences compare as plain strings. Values are passed as text, e.g. item (DEVICE_PORT,
    // std::to_string (streamPort)).
    std::string item (const juce::Identifier& property, const std::string& value)
    {
        return property.toString().toStdString() + "=" + value;
    }

    // The unit's replies are found where they are, whatever the
    // responders' order: the order a sweep heard them in.
    std::vector<std::string> responderOrder (Broadcast& broadcast)
    {
        // The count and the entries are both read while listLock is held. Each index below
        // deviceCount is taken as a filled slot of ipList.
        const juce::ScopedLock sl (broadcast.listLock);
        std::vector<std::string> order;

        for (int i = 0; i < broadcast.deviceCount; ++i)
            order.push_back (broadcast.ipList[i].toStdString());

        return order;
    }

    // One record per SERIAL_ARRAY child of the root, in child order. The serial is read from that
    // array's SERIAL_ARRAY_ITEM child, so an array without one gives an empty string.
    std::vector<std::string> recordedOtherSerials (const juce::ValueTree& root)
    {
        std::vector<std::string> serials;

        for (const auto& child : root)
            if (child.hasType (ids::SERIAL_ARRAY))
                serials.push_back (child.getChildWithName (ids::SERIAL_ARRAY_ITEM)[ids::SERIAL].toString().toStdString());

        return serials;
    }

    // Counts lines that contain the piece, not occurrences, so a line holding it twice still
    // counts once.
    std::size_t countLines (const std::vector<std::string>& lines, const std::string& piece)
    {
        return (std::size_t) std::count_if (lines.begin(), lines.end(),
                                            [&] (const auto& line) { return line.find (piece) != std::string::npos; });
    }

    // The pages a unit was asked for, in order.
    std::vector<std::string> pagesAskedOf (SimulatedUnit& sim, const std::string& unit)
    {
        std::vector<std::string> pages;

        // Only http_request events for this unit are kept, in the order the simulator reports
        // them; each contributes its requested path.
        for (const auto& event : sim.events (eventIs ("http_request", unit)))
            pages.push_back (event.text ("path"));

        return pages;
    }

    //==============================================================================
    // The three modules as the processor builds them, on a tree that holds
    // the values a search replaces, so that each of its writes shows.
    class DeviceSearch : public ::testing::Test
    {
    protected:
        // The finder goes first because it was built with raw pointers to tcpIp and broadcast.
        // Resetting in the reverse of construction order keeps those pointers valid while the
        // finder is destroyed.
        void TearDown() override
        {
            finder.reset();
            tcpIp.reset();
            broadcast.reset();
        }

        // Creates the modules; the stored address and serial are set first.
        void makeModules (const std::string& storedIp, const std::string& storedSerial, int unitHttpPort = httpPort)
        {
            // All properties are set before the modules and the log exist, so none of these writes
            // is recorded. Each value is the opposite of what a search writes (DEVICE_FINDER true,
            // CONNECTION false, DEVICE_FINDER_RESULT 0), because a ValueTree notifies listeners
            // only when a value actually changes.
            state.setProperty (ids::HTTP_PORT, unitHttpPort, nullptr);
            state.setProperty (ids::DEVICE_IP, juce::String (storedIp), nullptr);
            state.setProperty (ids::SERIAL, juce::String (storedSerial), nullptr);
            state.setProperty (ids::SEARCHING_DEVICE_NUMBER, 0, nullptr);
            state.setProperty (ids::DEVICE_PORT, 0, nullptr);
            state.setProperty (ids::DEVICE_FINDER, true, nullptr);
            state.setProperty (ids::CONNECTION, false, nullptr);
            state.setProperty (ids::DEVICE_CHECKER, true, nullptr);
            state.setProperty (ids::DEVICE_FINDER_RESULT, 0, nullptr);
            state.setProperty (ids::SERIAL_ALERT_WRONG_SERIAL, false, nullptr);
            state.setProperty (ids::DEVICE_FINDER_SEARCHING, true, nullptr);

            broadcast = std::make_unique<Broadcast> ("HLV", state);
            tcpIp = std::make_unique<TcpIp> ("HLV", state);
            // The finder holds the other two modules without owning them; they must outlive it, as
            // TearDown ensures.
            finder = std::make_unique<DeviceFinder> (tcpIp.get(), broadcast.get(), state);
            // Created last, so the log starts empty and sees only what a search changes.
            log = std::make_unique<PropertyLog> (state, searchProperties);
        }

        // One search on a pool-like thread while the message thread runs;
        // every publication has been applied when this returns.
        int search()
        {
            // findDevice runs on another thread. After the wait, drainMessages applies what that
            // thread posted, so the log is complete before the caller reads it. In these tests the
            // result is 1 when a unit was found and -1 when none was.
            BackgroundSweep running ([this] { return finder->findDevice(); });
            EXPECT_TRUE (running.waitUntilDone (searchTimeoutMs));
            EXPECT_TRUE (DiscoveryTest::drainMessages());
            return running.result.load();
        }

        // Everything the log holds, in order.
        Sequence everything() const
        {
            Sequence all;

            for (const auto& change : log->changes)
                all.push_back (describe (change));

            return all;
        }

        // What the search itself published: the sweep's own publications
        // (from its BROADCAST = true to its last BROADCAST, and its integer
        // CONNECTION) are left out.
        Sequence searchOwn() const
        {
            Sequence own;
            const auto& changes = log->changes;
            const auto isBroadcast = [] (const PropertyLog::Change& c) { return c.property == ids::BROADCAST; };
            // The first and last BROADCAST changes bound the sweep. last.base() - 1 turns the
            // reverse iterator into a forward one on that same entry.
            const auto first = std::find_if (changes.begin(), changes.end(), isBroadcast);
            const auto last = std::find_if (changes.rbegin(), changes.rend(), isBroadcast);

            for (auto it = changes.begin(); it != changes.end(); ++it)
            {
                // With no BROADCAST change at all, first is end and nothing counts as sweep. Any
                // search write that falls inside the span is dropped too. Example:
                // [SEARCHING_DEVICE_NUMBER=1, BROADCAST=a, SERIAL=x, BROADCAST=b, DEVICE_IP=y]
                // gives [SEARCHING_DEVICE_NUMBER=1, DEVICE_IP=y].
                const bool duringSweep = first != changes.end() && it >= first && it <= last.base() - 1;
                // Integer CONNECTION values are dropped wherever they fall, even outside the span.
                const bool sweepConnection = it->property == ids::CONNECTION && it->value.isInt();

                if (! duringSweep && ! sweepConnection)
                    own.push_back (describe (*it));
            }

            return own;
        }

        // Any BROADCAST change at all counts as a sweep having published.
        bool sweepRan() const
        {
            return std::any_of (log->changes.begin(), log->changes.end(),
                                [] (const auto& c) { return c.property == ids::BROADCAST; });
        }

        // Reads the log files under this fixture's temporary local app data folder.
        std::vector<std::string> logLines() const
        {
            return UnitTestSupport::logLines (folders.folders().localAppData);
        }

        // Declared first, so these folders are destroyed after the modules, which have already
        // been reset in TearDown.
        TestSupport::TemporaryUserFolders folders;
        juce::ValueTree state = UnitTestSupport::makeStateRoot (httpPort);
        std::unique_ptr<Broadcast> broadcast;
        std::unique_ptr<TcpIp> tcpIp;
        std::unique_ptr<DeviceFinder> finder;
        std::unique_ptr<PropertyLog> log;
    };

    //==============================================================================
    // Units on a subnet of their own, found by broadcast.
    class DeviceSearchOnSubnet : public DeviceSearch
    {
    protected:
        void SetUp() override
        {
            // Skipping, not failing, where the host cannot create network namespaces.
            if (! network.isAvailable())
                GTEST_SKIP() << "no network namespaces here: " << network.error();

            subnet = network.addSubnet (1, 3);
            // ASSERT ends the test here, so host() and startUnits never dereference a null subnet.
            ASSERT_NE (subnet, nullptr) << network.error();
        }

        void TearDown() override
        {
            // The modules go before the namespaces are removed, so the subnet is still in place
            // while they are destroyed.
            DeviceSearch::TearDown();
            network.removeAll();
        }

        // Units on the subnet's first hosts, with these serials.
        SimulatedUnit* startUnits (const std::vector<std::string>& serials)
        {
            std::vector<SimUnitOptions> specs;

            // Unit i gets hosts[i] and serials[i], with announcing and streaming off; discovery
            // stays on, so the sweep can hear them.
            for (size_t i = 0; i < serials.size(); ++i)
                specs.push_back ({ subnet->hosts[i], serials[i], httpPort, streamPort, "announce=off,stream=off" });

            // Null on failure; each test checks it and prints network.error().
            return network.startUnits (*subnet, specs);
        }

        std::string host (int index) const { return subnet->hosts[(size_t) index]; }

        NetworkNamespaces network;
        const NetworkNamespaces::Subnet* subnet = nullptr;

        // Nothing listens here: a stored address that refuses at once.
        const std::string nobody = SimulatedUnit::loopbackAddress (7);
    };

    TEST_F (DeviceSearchOnSubnet, AConfirmedStoredAddressIsTakenWithoutAnyDiscovery)
    {
        auto* sim = startUnits ({ "1000000001" });
        ASSERT_NE (sim, nullptr) << network.error();

        // No stored serial: any unit of ours at the address is the one, and
        // its serial is then published.
        makeModules (host (0), "");

        // No BROADCAST change is expected, so the whole log is compared rather than searchOwn.
        // DEVICE_IP is absent because its value stays host (0).
        EXPECT_EQ (search(), 1);

        EXPECT_EQ (everything(), (Sequence {
            item (ids::SEARCHING_DEVICE_NUMBER, "1"),
            item (ids::SERIAL, "1000000001"),
            item (ids::DEVICE_PORT, std::to_string (streamPort)),
            item (ids::DEVICE_FINDER, "false"),
            item (ids::CONNECTION, "true"),
            item (ids::DEVICE_CHECKER, "false"),
            item (ids::DEVICE_FINDER_RESULT, "1"),
            item (ids::DEVICE_FINDER_SEARCHING, "false"),
        }));

        EXPECT_TRUE (sim->events (eventIs ("discovery_request")).empty()) << "no sweep: the unit heard no discovery";

        const auto lines = logLines();
        EXPECT_EQ (countLines (lines, foundAtStoredAddress), 1u);
        EXPECT_EQ (countLines (lines, sweepStarted), 0u);
        // SLAVE_CONNECTED_IP is not among the logged properties, so it is read from the root
        // directly.
        EXPECT_EQ (state[ids::SLAVE_CONNECTED_IP].toString().toStdString(), host (0));
    }

    TEST_F (DeviceSearchOnSubnet, AStoredUnitWithAnotherSerialIsKeptAndTheSweepFindsNoUnitWithTheStoredSerial)
    {
        auto* sim = startUnits ({ "1000000001", "1000000002" });
        ASSERT_NE (sim, nullptr) << network.error();
        makeModules (host (0), "5555555555");

        // The unit at the stored address reports another serial, so a sweep follows. Neither
        // responder has 5555555555, yet the search still returns 1.
        EXPECT_EQ (search(), 1) << "several units answered, none was picked";

        EXPECT_TRUE (sweepRan());
        EXPECT_EQ (searchOwn(), (Sequence {
            item (ids::SEARCHING_DEVICE_NUMBER, "1"),
            item (ids::SERIAL_ALERT_WRONG_SERIAL, "true"),
            item (ids::DEVICE_FINDER_RESULT, "1"),
            item (ids::DEVICE_FINDER_SEARCHING, "false"),
        }));

        EXPECT_EQ (state[ids::DEVICE_IP].toString().toStdString(), host (0)) << "the stored address stays";
        EXPECT_EQ (state[ids::SERIAL].toString(), "5555555555");
        EXPECT_EQ (countLines (logLines(), wrongUnitAtStoredAddress), 0u) << "a unit of ours is not logged as a wrong unit";

        // One record per unit examined, in the order the sweep heard them.
        const auto order = responderOrder (*broadcast);
        ASSERT_EQ (order.size(), 2u);
        // Only two units answer, so an address other than host (0) is host (1). Example: order
        // [host (1), host (0)] expects ["1000000002", "1000000001"].
        const auto serialAt = [&] (const std::string& address) { return address == host (0) ? "1000000001" : "1000000002"; };
        EXPECT_EQ (recordedOtherSerials (state), (std::vector<std::string> { serialAt (order[0]), serialAt (order[1]) }));
    }

    TEST_F (DeviceSearchOnSubnet, RepeatedSearchesRecordEachOtherSerialOnce)
    {
        auto* sim = startUnits ({ "1000000001", "1000000002", "1000000003" });
        ASSERT_NE (sim, nullptr) << network.error();
        makeModules ("", "5555555555");

        // A record that came back with a saved project.
        juce::ValueTree item (ids::SERIAL_ARRAY_ITEM);
        item.setProperty (ids::SERIAL, "1000000002", nullptr);
        juce::ValueTree saved (ids::SERIAL_ARRAY);
        saved.appendChild (item, nullptr);
        state.appendChild (saved, nullptr);

        // The same modules and root serve all three rounds, so records from earlier rounds are
        // present when later rounds run.
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE ("search " + std::to_string (round + 1));
            EXPECT_EQ (search(), 1);
            EXPECT_TRUE ((bool) state[ids::SERIAL_ALERT_WRONG_SERIAL]);
        }

        auto serials = recordedOtherSerials (state);
        ASSERT_EQ (serials.size(), 3u) << "three units, three records, however often they are searched";
        EXPECT_EQ (serials.front(), "1000000002") << "the saved record stays first";
        // Sorted because the order of the two new records follows each sweep's responder order.
        std::sort (serials.begin(), serials.end());
        EXPECT_EQ (serials, (std::vector<std::string> { "1000000001", "1000000002", "1000000003" }));
    }

    TEST_F (DeviceSearchOnSubnet, TheOnlyUnitThatAnswersIsTakenAndAskedDirectly)
    {
        auto* sim = startUnits ({ "1000000001" });
        ASSERT_NE (sim, nullptr) << network.error();

        // A stored address where nothing answers any more.
        makeModules (nobody, "");

        // The stored address refuses, so the sweep decides; its only responder is host (0).
        EXPECT_EQ (search(), 1);

        EXPECT_TRUE (sweepRan());
        // DEVICE_IP appears here, unlike the first test, because the stored address differed from
        // the unit found.
        EXPECT_EQ (searchOwn(), (Sequence {
            item (ids::SEARCHING_DEVICE_NUMBER, "1"),
            item (ids::DEVICE_IP, host (0)),
            item (ids::DEVICE_PORT, std::to_string (streamPort)),
            item (ids::DEVICE_FINDER, "false"),
            item (ids::CONNECTION, "true"),
            item (ids::DEVICE_FINDER_RESULT, "1"),
            item (ids::DEVICE_FINDER_SEARCHING, "false"),
        }));

        // SERIAL was first published by the sweep (the root had none); the
        // search's own SERIAL is the same and changes nothing.
        EXPECT_EQ (state[ids::SERIAL].toString(), "1000000001");
        EXPECT_EQ (state[ids::SLAVE_CONNECTED_IP].toString().toStdString(), host (0));

        // Identity read of the pick, the second identity read, the port query.
        EXPECT_EQ (pagesAskedOf (*sim, host (0)), (std::vector<std::string> { "/dinfo", "/dinfo", "/info" }));

        const auto lines = logLines();
        EXPECT_EQ (countLines (lines, foundByBroadcast), 1u);
        EXPECT_EQ (countLines (lines, wrongUnitAtStoredAddress), 0u) << "an address that refuses is no wrong unit";
        EXPECT_TRUE (recordedOtherSerials (state).empty());
    }

    TEST_F (DeviceSearchOnSubnet, OfSeveralUnitsTheOneWithTheStoredSerialIsPicked)
    {
        auto* sim = startUnits ({ "1000000001", "1000000002", "1000000003" });
        ASSERT_NE (sim, nullptr) << network.error();
        makeModules ("", "1000000002");

        EXPECT_EQ (search(), 1);

        EXPECT_EQ (searchOwn(), (Sequence {
            item (ids::SEARCHING_DEVICE_NUMBER, "1"),
            item (ids::DEVICE_IP, host (1)),
            item (ids::DEVICE_PORT, std::to_string (streamPort)),
            item (ids::DEVICE_FINDER, "false"),
            item (ids::CONNECTION, "true"),
            item (ids::DEVICE_FINDER_RESULT, "1"),
            item (ids::DEVICE_FINDER_SEARCHING, "false"),
        }));
        EXPECT_EQ (state[ids::SERIAL].toString(), "1000000002");

        // The units heard before it are recorded as other serials; those
        // after it are not asked at all.
        const auto order = responderOrder (*broadcast);
        ASSERT_EQ (order.size(), 3u);
        // Maps each address heard before host (1) to its serial. Of the other two units, anything
        // not host (0) must be host (2). Example: order [host (2), host (0), host (1)] gives
        // ["1000000003", "1000000001"].
        std::vector<std::string> before;

        for (const auto& address : order)
        {
            if (address == host (1))
                break;

            before.push_back (address == host (0) ? "1000000001" : "1000000003");
        }

        EXPECT_EQ (recordedOtherSerials (state), before);

        const auto picked = std::find (order.begin(), order.end(), host (1));

        // Units heard after the pick must have had no page requested at all.
        for (auto later = picked + 1; later != order.end(); ++later)
            EXPECT_TRUE (pagesAskedOf (*sim, *later).empty()) << *later;

        // No alert, since a unit with the stored serial was found.
        EXPECT_FALSE ((bool) state[ids::SERIAL_ALERT_WRONG_SERIAL]);
    }

    TEST_F (DeviceSearchOnSubnet, WithoutAStoredSerialTheFirstUnitWithAnIdentityIsPicked)
    {
        auto* sim = startUnits ({ "1000000001", "1000000002", "1000000003" });
        ASSERT_NE (sim, nullptr) << network.error();

        // The first unit has no identity page.
        ASSERT_TRUE (sim->run ("fault " + host (0) + " 404 path=/dinfo"));

        makeModules ("", "");
        EXPECT_EQ (search(), 1);

        const auto order = responderOrder (*broadcast);
        ASSERT_EQ (order.size(), 3u);
        // The pick is the first responder that is not host (0). Example: order [host (0), host
        // (2), host (1)] expects host (2).
        const auto expected = order[0] == host (0) ? order[1] : order[0];

        // Only host (1) or host (2) can be expected, so anything not host (1) is host (2).
        const auto serialOf = [&] (const std::string& address) { return address == host (1) ? "1000000002" : "1000000003"; };
        EXPECT_EQ (state[ids::DEVICE_IP].toString().toStdString(), expected);
        EXPECT_EQ (state[ids::SERIAL].toString().toStdString(), serialOf (expected));
        EXPECT_EQ (state[ids::SLAVE_CONNECTED_IP].toString().toStdString(), expected);
        EXPECT_TRUE ((bool) state[ids::CONNECTION]);
        EXPECT_EQ ((int) state[ids::DEVICE_FINDER_RESULT], 1);
        EXPECT_TRUE (recordedOtherSerials (state).empty()) << "with no stored serial no serial is another";

        // Only the ends of the search's own sequence are fixed here; the entries between them are
        // checked on the root above.
        const auto own = searchOwn();
        ASSERT_FALSE (own.empty());
        EXPECT_EQ (own.front(), item (ids::SEARCHING_DEVICE_NUMBER, "1"));
        EXPECT_EQ (own.back(), item (ids::DEVICE_FINDER_SEARCHING, "false"));
        EXPECT_EQ (countLines (logLines(), foundByBroadcast), 1u);
    }

    TEST_F (DeviceSearchOnSubnet, WhenNoUnitAnswersNothingIsFound)
    {
        // Units that are there but answer no discovery.
        auto* sim = network.startUnits (*subnet, { { host (0), "1000000001", httpPort, streamPort,
                                                     "announce=off,stream=off,discovery=off" } });
        ASSERT_NE (sim, nullptr) << network.error();
        makeModules ("", "");

        // The unit is present but silent to discovery, so the sweep returns nobody and the result
        // is -1.
        EXPECT_EQ (search(), -1);

        EXPECT_TRUE (sweepRan());
        EXPECT_EQ (searchOwn(), (Sequence {
            item (ids::SEARCHING_DEVICE_NUMBER, "1"),
            item (ids::DEVICE_FINDER, "false"),
            item (ids::DEVICE_FINDER_RESULT, "-1"),
            item (ids::DEVICE_FINDER_SEARCHING, "false"),
        }));
        // The request did reach the unit, so the failure lies in its silence, not in a sweep that
        // never went out.
        EXPECT_FALSE (sim->events (eventIs ("discovery_request")).empty()) << "the unit was asked";
        EXPECT_TRUE (recordedOtherSerials (state).empty());
        EXPECT_FALSE ((bool) state[ids::CONNECTION]);
    }

    //==============================================================================
    // Only loopback: the sweep has no network to ask.
    class DeviceSearchOnLoopback : public DeviceSearch
    {
    protected:
        // extra is appended to the option text unchanged, so it has to start with its own comma.
        bool startUnit (const std::string& extra = {})
        {
            SimulatedUnit::Options options;
            options.units.push_back ({ unitA, serialA, httpPort, streamPort,
                                       "stream=off,announce=off,discovery=off" + extra });
            options.extraArguments = { "--no-broadcast" };
            options.maximumLifetimeSeconds = 240;
            // False on failure; callers print sim.error().
            return sim.start (options);
        }

        const std::string unitA = SimulatedUnit::loopbackAddress (0);
        const std::string serialA = "1234567890";
        SimulatedUnit sim;
    };

    TEST_F (DeviceSearchOnLoopback, WithNoNetworkToAskOnlyTheStartAndTheEndArePublished)
    {
        makeModules ("", "");

        // No unit is started and the stored address is empty, so the sweep runs once and finds
        // nothing.
        EXPECT_EQ (search(), -1);
        EXPECT_EQ (searchOwn(), (Sequence {
            item (ids::SEARCHING_DEVICE_NUMBER, "1"),
            item (ids::DEVICE_FINDER_SEARCHING, "false"),
        }));
        EXPECT_EQ (countLines (logLines(), sweepStarted), 1u);
    }

    TEST_F (DeviceSearchOnLoopback, AStoredAddressThatIsNoUnitOfOursIsLoggedAndForgotten)
    {
        ASSERT_TRUE (startUnit()) << sim.error();
        // The unit at the stored address answers, but its identity page returns 404, so it is no
        // unit of ours.
        ASSERT_TRUE (sim.run ("fault " + unitA + " 404 path=/dinfo"));
        makeModules (unitA, serialA);

        EXPECT_EQ (search(), -1);
        // DEVICE_IP is cleared to an empty string before the sweep.
        EXPECT_EQ (searchOwn(), (Sequence {
            item (ids::SEARCHING_DEVICE_NUMBER, "1"),
            item (ids::DEVICE_IP, ""),
            item (ids::DEVICE_FINDER_SEARCHING, "false"),
        }));

        const auto lines = logLines();
        EXPECT_EQ (countLines (lines, wrongUnitAtStoredAddress), 1u);
        EXPECT_EQ (countLines (lines, sweepStarted), 1u) << "the sweep follows";
    }

    // A server instance among several sweeps once more after a failed search.
    struct SecondSweepCase
    {
        // name labels the case in test names and output. A void server or pluginCount leaves that
        // property unset. sweeps is the expected number of sweep start lines.
        const char* name;
        juce::var server;
        juce::var pluginCount;
        std::size_t sweeps;
    };

    // Only a server together with a plugin count of 2 expects a second sweep. Every other
    // combination expects exactly one.
    const SecondSweepCase secondSweepCases[] = {
        { "ServerAmongTwo", true, 2, 2 },
        { "ServerAlone", true, 1, 1 },
        { "NoServerAmongTwo", false, 2, 1 },
        { "NeitherSet", juce::var(), juce::var(), 1 },
    };

    // Lets GoogleTest print a case by its name instead of its raw bytes.
    void PrintTo (const SecondSweepCase& c, std::ostream* out) { *out << c.name; }

    class SecondSweep : public DeviceSearchOnLoopback,
                        public ::testing::WithParamInterface<SecondSweepCase>
    {
    };

    TEST_P (SecondSweep, FollowsOnlyForAServerAmongSeveralInstances)
    {
        const auto& c = GetParam();

        // Set before makeModules, so these properties are not logged and are in place before the
        // search starts.
        if (! c.server.isVoid())
            state.setProperty (ids::SERVER, c.server, nullptr);

        if (! c.pluginCount.isVoid())
            state.setProperty (ids::PLUGIN_COUNT, c.pluginCount, nullptr);

        makeModules ("", "");

        EXPECT_EQ (search(), -1);
        EXPECT_EQ (countLines (logLines(), sweepStarted), c.sweeps);
        EXPECT_FALSE ((bool) state[ids::DEVICE_FINDER_SEARCHING]);
    }

    // Test names end in the case name, e.g.
    // Roles/SecondSweep.FollowsOnlyForAServerAmongSeveralInstances/ServerAmongTwo.
    INSTANTIATE_TEST_SUITE_P (Roles, SecondSweep, ::testing::ValuesIn (secondSweepCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    TEST_F (DeviceSearchOnLoopback, TheSearchKeepsToTheValuesItStartedWith)
    {
        ASSERT_TRUE (startUnit()) << sim.error();
        makeModules (unitA, serialA);

        // A slow identity page keeps the search at the stored address while
        // the message thread binds another address and serial.
        ASSERT_TRUE (sim.run ("fault " + unitA + " slow 64 100"));
        // Started directly instead of through search(), so the root can be changed while the
        // search is still running.
        BackgroundSweep running ([this] { return finder->findDevice(); });
        // Waiting for the unit's first HTTP request ensures the search is already at the stored
        // address before the root changes.
        ASSERT_TRUE (sim.waitForEvent (eventIs ("http_request", unitA), 10000).has_value());

        const auto other = SimulatedUnit::loopbackAddress (5);
        // Writes from the test thread, standing in for a new address and serial bound on the
        // message thread.
        state.setProperty (ids::DEVICE_IP, juce::String (other), nullptr);
        state.setProperty (ids::SERIAL, "9999999999", nullptr);

        ASSERT_TRUE (running.waitUntilDone (searchTimeoutMs));
        ASSERT_TRUE (DiscoveryTest::drainMessages());

        EXPECT_EQ (running.result.load(), 1) << "unit A with serial A, as stored when the search began";
        EXPECT_EQ (pagesAskedOf (sim, unitA), (std::vector<std::string> { "/dinfo", "/dinfo", "/info" }));
        EXPECT_EQ (countLines (logLines(), foundAtStoredAddress), 1u);
        EXPECT_EQ (countLines (logLines(), sweepStarted), 0u);
        // The root was set to 9999999999 mid-search; reading serial A again shows the search's
        // value was written after the test's.
        EXPECT_EQ (state[ids::SERIAL].toString().toStdString(), serialA);
    }

    //==============================================================================
    // A unit whose identity page fails on the second read of a search: the
    // check at the stored address passes, the read after it does not.
    TEST_F (DeviceSearch, AFailedSecondIdentityReadIsNeverStoredAsTheSerial)
    {
        // A loopback address of its own, separate from the loopback fixture's units.
        const auto address = SimulatedUnit::loopbackAddress (2);
        const std::string goodPage = UnitTestSupport::pageOf (
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "<h1>HLV</h1><pre>SNR: \"1234567890\"</pre>", 300);
        const std::string shortPage = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nError";
        // Atomic because the peer's handler runs on another thread while the test reads the count
        // afterwards.
        std::atomic<int> identityReads { 0 };

        // Called per connection. Only the first /dinfo request gets the good page; every later one
        // gets the short error body.
        ControlPathTest::LoopbackPeer peer ([&] (Platform::SocketHandle& connection)
        {
            const auto request = ControlPathTest::readRequest (connection);

            // A reachability probe connects and leaves without a request.
            if (request.startsWith ("GET /dinfo "))
                ControlPathTest::sendText (connection, ++identityReads == 1 ? goodPage : shortPage);
            else if (request.startsWith ("GET /info "))
                ControlPathTest::sendText (connection, "HTTP/1.1 200 OK\r\n\r\n{\"port\": 50001}");
        }, address);
        ASSERT_TRUE (peer.isListening());

        // The peer's own port serves as the unit's HTTP port, replacing the default 8080.
        makeModules (address, "1234567890", peer.port());

        EXPECT_EQ (search(), 1);
        // Exactly two identity reads: the check at the stored address, then the second read, which
        // gets the error body.
        EXPECT_EQ (identityReads.load(), 2);

        // Every SERIAL value the log saw is compared, not only the final one, so a brief write of
        // the error text would also fail here.
        for (const auto& serial : log->valuesOf (ids::SERIAL))
            EXPECT_NE (serial.toString(), DeviceFinder::errorText);

        EXPECT_EQ (state[ids::SERIAL].toString(), "1234567890");
        EXPECT_EQ ((int) state[ids::DEVICE_PORT], 50001);
        EXPECT_EQ (state[ids::CONNECTION], juce::var (true));
    }
} // namespace
