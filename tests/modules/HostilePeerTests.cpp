// The network modules against peers that misbehave on purpose: pages whose
// head or body never ends, resets in the middle of a reply, "404" where it
// says nothing about the status (and a 404 status over a good page), ports
// beyond the UDP range, discovery answered a thousand times and the largest
// datagrams UDP can carry. Real modules, real sockets, the simulated unit in
// its hostile modes.
//
// What is asserted for every peer: the modules end within their own limits
// (the test waits far longer), keep what they read within their own size
// limit, publish no port outside the UDP range, keep lists that do not grow
// per datagram, and read a status from the status line alone.

#include "UnitTestSupport.h"

#include "modules/ksw_broadcast/Broadcast.h"
#include "modules/ksw_device_finder/DeviceFinder.h"
#include "modules/ksw_tcp_ip/TcpIp.h"
#include "tests/modules/DiscoveryTestSupport.h"
#include "tests/support/MessagePump.h"
#include "tests/support/NetworkNamespaces.h"

#include <algorithm>
#include <future>
#include <ostream>

namespace
{
    namespace ids = StateIdentifiers;
    using KSW::Broadcast;
    using KSW::DeviceFinder;
    using KSW::DeviceList;
    using KSW::TcpIp;
    using DiscoveryTest::BackgroundSweep;
    using DiscoveryTest::PropertyLog;
    using TestSupport::eventIs;
    using TestSupport::NetworkNamespaces;
    using TestSupport::SimulatedUnit;
    using TestSupport::SimUnitOptions;
    using UnitTestSupport::msSince;
    using UnitTestSupport::SteadyClock;

    // A busy shared machine on top of the product's own limits.
    constexpr int slackMs = 3000;

    // The longest one request may take against any peer: the connect
    // time-out, then the limit on the whole reply.
    constexpr int requestLimitMs = TcpIp::connectTimeoutMs + TcpIp::replyTimeLimitMs;

    // A failed identity read or check also probes the bound unit.
    constexpr int checkLimitMs = requestLimitMs + TcpIp::probeTimeoutMs;

    // The test's own wait: only ever reached when something never ends.
    constexpr int generousWaitMs = 3 * checkLimitMs;

    bool isUdpPort (int port) { return port >= 1 && port <= 65535; }

    // The stream port every simulated unit here names on its info page.
    constexpr int namedStreamPort = UnitTestSupport::unitStreamPort;

    //==============================================================================
    // One peer's way of answering the unit pages, and what the checks must
    // make of it.
    struct WebCase
    {
        const char* name;
        const char* fault;       // after "fault <unit> "
        bool identityUsable;     // the serial read gives the serial, the check 1
        bool portUsable;         // the port query gives the unit's stream port
    };

    void PrintTo (const WebCase& c, std::ostream* out) { *out << c.fault; }

    const WebCase webCases[] = {
        // Header lines trickle for ever: the whole-reply limit ends it; a
        // head without its end holds neither page.
        { "HeadTricklesForever", "endless-head 32 100", false, false },
        // Header lines pour out: the size limit ends it long before the time limit.
        { "HeadPoursOutForever", "endless-head 16384 1", false, false },
        // The head is never finished, the connection stays open: the silence limit ends it.
        { "HeadHeldOpen", "endless-head 32 0", false, false },
        // The page arrives, its promised rest never does: what came is the page.
        { "BodyTricklesForever", "endless-body 16 100", true, true },
        { "BodyHeldOpen", "endless-body 16 0", true, true },
        // A reset in the middle of the head: what came is no page.
        { "ResetMidReply", "reset 40", false, false },
        // "404" that says nothing about the status: a 200 reply stays a success.
        { "Mixed404InAHeader", "mixed-404 header", true, true },
        { "Mixed404InTheReasonPhrase", "mixed-404 reason", true, true },
        { "Mixed404AsTheContentLength", "mixed-404 length", true, true },
        // And the other way round: a 404 status over a good page is no page.
        { "Mixed404AsTheStatusOverAGoodPage", "mixed-404 status", false, false },
        // Ports beyond the UDP range are no ports, never cut down to one.
        { "PortJustBeyondTheRange", "big-port 65536", true, false },
        { "PortOfSixDigits", "big-port 100000", true, false },
        { "PortOfSevenDigits", "big-port 4294967", true, false },
    };

    class HostileWebPeer : public UnitTestSupport::UnitTest,
                           public ::testing::WithParamInterface<WebCase>
    {
    };

    TEST_P (HostileWebPeer, ChecksEndWithinTheirLimitsAndReadOnlyWhatThePageSays)
    {
        const auto& c = GetParam();
        ASSERT_TRUE (startUnits()) << sim.error();
        const auto set = sim.command ("fault " + unitA + " " + c.fault);
        ASSERT_TRUE (set.ok) << set.text;

        state.setProperty (ids::DEVICE_IP, juce::String (unitA), nullptr);
        state.setProperty (ids::SERIAL, juce::String (serialA), nullptr);
        PropertyLog ports (state, { ids::DEVICE_PORT });

        TcpIp tcpIp ("HLV", state);
        DeviceFinder finder (&tcpIp, nullptr, state);

        // The three checks at once, as several callers may run them.
        const auto timed = [] (auto check)
        {
            return std::async (std::launch::async, [check]
            {
                const auto start = SteadyClock::now();
                auto result = check();
                return std::make_pair (result, msSince (start));
            });
        };

        auto serial = timed ([&] { return finder.GetSerialFromDevice (juce::String (unitA)); });
        auto identity = timed ([&] { return finder.CheckRightDevice(); });
        auto port = timed ([&] { return finder.getPortFromDevice (juce::String (unitA)); });

        const auto ready = [] (auto& f) { return f.wait_for (std::chrono::seconds (0)) == std::future_status::ready; };
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return ready (serial) && ready (identity) && ready (port); },
                                             generousWaitMs))
            << "a check never ended";
        ASSERT_TRUE (DiscoveryTest::drainMessages());

        const auto [serialRead, serialMs] = serial.get();
        const auto [identityResult, identityMs] = identity.get();
        const auto [portRead, portMs] = port.get();

        EXPECT_EQ (serialRead, c.identityUsable ? juce::String (serialA) : DeviceFinder::errorText);
        EXPECT_EQ (identityResult, c.identityUsable ? 1 : -1);
        EXPECT_EQ (portRead, c.portUsable ? streamPort : -1);

        EXPECT_LE (serialMs, checkLimitMs + slackMs);
        EXPECT_LE (identityMs, checkLimitMs + slackMs);
        EXPECT_LE (portMs, requestLimitMs + slackMs);

        // Whatever the peer sent, the client kept no more than its limit.
        EXPECT_LE (tcpIp.getLastResponse().getNumBytesAsUTF8(), (size_t) TcpIp::replySizeLimit);

        // Only the page's own port is ever published, and never one beyond the range.
        for (const auto published : ports.intsOf (ids::DEVICE_PORT))
        {
            EXPECT_TRUE (published == -1 || isUdpPort (published)) << published;
            EXPECT_EQ (published, c.portUsable ? streamPort : -1);
        }

        // The client hung up on every connection it made; the unit saw them end.
        EXPECT_TRUE (TestSupport::pumpUntil ([&]
        {
            return sim.events (eventIs ("http_closed", unitA)).size() >= sim.events (eventIs ("http_accept", unitA)).size();
        }, 5000)) << "a connection was left open";
    }

    INSTANTIATE_TEST_SUITE_P (Modes, HostileWebPeer, ::testing::ValuesIn (webCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    //==============================================================================
    // A unit on a subnet of its own, reached by a real discovery broadcast.
    class HostileDiscoveryPeer : public ::testing::Test
    {
    protected:
        static constexpr int httpPort = 8080;
        const std::string serial = "6000000001";

        void SetUp() override
        {
            if (! network.isAvailable())
                GTEST_SKIP() << "no network namespaces here: " << network.error();

            subnet = network.addSubnet (1, 1);
            ASSERT_NE (subnet, nullptr) << network.error();
            unit = subnet->hosts[0];
            sim = network.startUnits (*subnet, { { unit, serial, httpPort, namedStreamPort, "announce=off,stream=off" } });
            ASSERT_NE (sim, nullptr) << network.error();
        }

        void TearDown() override
        {
            finder.reset();
            tcpIp.reset();
            broadcast.reset();
            network.removeAll();
        }

        // Runs the unit's set-up commands, "{unit}" standing for its address.
        void prepareUnit (const std::vector<std::string>& commands)
        {
            for (auto command : commands)
            {
                for (auto at = command.find ("{unit}"); at != std::string::npos; at = command.find ("{unit}"))
                    command.replace (at, 6, unit);

                const auto reply = sim->command (command);
                ASSERT_TRUE (reply.ok) << command << ": " << reply.text;
            }
        }

        void makeModules()
        {
            broadcast = std::make_unique<Broadcast> ("HLV", state);
            tcpIp = std::make_unique<TcpIp> ("HLV", state);
            finder = std::make_unique<DeviceFinder> (tcpIp.get(), broadcast.get(), state);
        }

        DeviceList responders()
        {
            const juce::ScopedLock sl (broadcast->listLock);
            DeviceList list;

            for (int i = 0; i < broadcast->deviceCount; ++i)
                list.push_back ({ broadcast->ipList[i], broadcast->serialList[i] });

            return list;
        }

        TestSupport::TemporaryUserFolders folders;
        NetworkNamespaces network;
        const NetworkNamespaces::Subnet* subnet = nullptr;
        std::string unit;
        SimulatedUnit* sim = nullptr;

        juce::ValueTree state = UnitTestSupport::makeStateRoot (httpPort);
        PropertyLog log { state, { ids::BROADCAST, ids::DEVICE_COUNT, ids::CONNECTION, ids::SERIAL, ids::DEVICE_IP,
                                   ids::DEVICE_PORT } };
        std::unique_ptr<Broadcast> broadcast;
        std::unique_ptr<TcpIp> tcpIp;
        std::unique_ptr<DeviceFinder> finder;
    };

    // The exchange's own windows: the first reply, then its cap on collecting.
    constexpr int sweepLimitMs = Broadcast::firstReplyWindowMs + Broadcast::maximumCollectionMs;

    struct DiscoveryCase
    {
        const char* name;
        std::vector<std::string> commands;
        int answers;              // how often the unit answers the one request
        bool recorded;            // the unit is listed as a responder
    };

    void PrintTo (const DiscoveryCase& c, std::ostream* out) { *out << c.name; }

    std::string dots (size_t count) { return std::string (count, '.'); }

    const DiscoveryCase discoveryCases[] = {
        { "AThousandAnswersToOneRequest", { "fault {unit} discovery-echo 1000 1" }, 1000, true },
        { "AThousandAnswersAtOnce", { "fault {unit} discovery-echo 1000 0" }, 1000, true },
        { "TheLargestDatagramsAsAnswers", { "discovery-reply {unit} pad 65507", "fault {unit} discovery-echo 100 5" }, 100, true },
        { "TheDeviceNameBeyondWhatIsRead",
          { "discovery-reply {unit} " + SimulatedUnit::quote (dots (600) + "HLV:SN6000000001" + dots (64000)) }, 1, false },
        { "APortBeyondTheRangeInTheAnswer", { "fault {unit} big-port 4294967" }, 1, true },
    };

    class HostileDiscoveryAnswers : public HostileDiscoveryPeer,
                                    public ::testing::WithParamInterface<DiscoveryCase>
    {
    };

    TEST_P (HostileDiscoveryAnswers, ListTheUnitOnceAndEndWithinTheCollectionCap)
    {
        prepareUnit (GetParam().commands);
        makeModules();

        BackgroundSweep sweep ([this] { return broadcast->broadcastToAllInterfaces(); });
        ASSERT_TRUE (sweep.waitUntilDone (sweepLimitMs + generousWaitMs)) << "the sweep never ended";
        ASSERT_TRUE (DiscoveryTest::drainMessages());

        EXPECT_EQ (sweep.result.load(), Broadcast::sweepRan);
        EXPECT_LE (sweep.elapsedMs(), sweepLimitMs + slackMs);
        // The unit did answer as often as it was told to.
        EXPECT_TRUE (sim->waitForCount (eventIs ("discovery_reply", unit), 1, 1000));
        EXPECT_TRUE (sim->waitForCount (eventIs ("discovery_echo", unit), (size_t) GetParam().answers - 1, 2000));

        const auto expected = GetParam().recorded ? DeviceList { { unit, serial } } : DeviceList {};
        EXPECT_EQ (responders(), expected);
        EXPECT_EQ (KSW::readDeviceList (state.getChildWithName (ids::DEVICE_IP_LIST)), expected);

        // One publication per unit recorded, not one per datagram.
        EXPECT_EQ (log.intsOf (ids::DEVICE_COUNT), GetParam().recorded ? (std::vector<int> { 0, 1 }) : (std::vector<int> { 0 }));
        EXPECT_LE (log.changes.size(), 8u);
    }

    INSTANTIATE_TEST_SUITE_P (Modes, HostileDiscoveryAnswers, ::testing::ValuesIn (discoveryCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    //==============================================================================
    // The whole device search against a hostile unit: found or not as its
    // pages deserve, within the search's own limits, never with a port
    // beyond the range.
    struct SearchCase
    {
        const char* name;
        std::vector<std::string> commands;
        int result;
        bool found;        // its address and serial published, CONNECTION true
        int port;          // DEVICE_PORT published at the end; 0: none published
    };

    void PrintTo (const SearchCase& c, std::ostream* out) { *out << c.name; }

    const SearchCase searchCases[] = {
        { "DiscoveryAnsweredAThousandTimes", { "fault {unit} discovery-echo 1000 1" }, 1, true, namedStreamPort },
        { "PortBeyondTheRangeEverywhere", { "fault {unit} big-port 65536" }, 1, true, -1 },
        { "Mixed404InAHeader", { "fault {unit} mixed-404 header" }, 1, true, namedStreamPort },
        { "Mixed404AsTheStatus", { "fault {unit} mixed-404 status" }, -1, false, 0 },
        { "IdentityHeadTricklesForever", { "fault {unit} endless-head 32 100 path=/dinfo" }, -1, false, 0 },
        { "IdentityResetMidReply", { "fault {unit} reset 40 path=/dinfo" }, -1, false, 0 },
        { "PagesHeldOpenAfterTheirBody", { "fault {unit} endless-body 16 0" }, 1, true, namedStreamPort },
    };

    class HostileUnitSearch : public HostileDiscoveryPeer,
                              public ::testing::WithParamInterface<SearchCase>
    {
    };

    TEST_P (HostileUnitSearch, FindsTheUnitAsItsPagesDeserveWithinTheSearchLimits)
    {
        const auto& c = GetParam();
        prepareUnit (c.commands);
        makeModules();

        // The sweep, three probes, and at most three requests with a probe each.
        constexpr int searchLimitMs = sweepLimitMs + 3 * TcpIp::probeTimeoutMs + 3 * checkLimitMs;

        BackgroundSweep search ([this] { return finder->findDevice(); });
        ASSERT_TRUE (search.waitUntilDone (searchLimitMs + generousWaitMs)) << "the search never ended";
        ASSERT_TRUE (DiscoveryTest::drainMessages());

        EXPECT_EQ (search.result.load(), c.result);
        EXPECT_LE (search.elapsedMs(), searchLimitMs + slackMs);
        EXPECT_EQ (responders(), (DeviceList { { unit, serial } })) << "one unit, however often it answered";

        // The sweep writes CONNECTION as the integer 1 whenever anything
        // answered; the search writes true only for a unit it found.
        const auto connections = log.valuesOf (ids::CONNECTION);
        const bool foundByTheSearch = std::any_of (connections.begin(), connections.end(),
                                                   [] (const juce::var& v) { return v.isBool() && (bool) v; });
        EXPECT_EQ (foundByTheSearch, c.found);

        if (c.found)
        {
            EXPECT_EQ (state[ids::DEVICE_IP].toString().toStdString(), unit);
            EXPECT_EQ (state[ids::SERIAL].toString().toStdString(), serial);
        }

        for (const auto published : log.intsOf (ids::DEVICE_PORT))
            EXPECT_TRUE (published == -1 || isUdpPort (published)) << published;

        EXPECT_EQ ((int) state[ids::DEVICE_PORT], c.port);
    }

    INSTANTIATE_TEST_SUITE_P (Modes, HostileUnitSearch, ::testing::ValuesIn (searchCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });
} // namespace
