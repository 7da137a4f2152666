// Units announcing themselves on UDP port 50002, heard by the announcement
// listener and confirmed through their identity pages: simulated units on
// loopback addresses of this process, which has a network of its own, so
// their announcements (to 127.255.255.255, or to one address) reach this
// process alone.

#include "modules/ksw_device_finder/DeviceFinder.h"
#include "modules/ksw_tcp_ip/TcpIp.h"
#include "plugin/core/AnnouncementListener.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/modules/DiscoveryTestSupport.h"
#include "tests/modules/UnitTestSupport.h"
#include "tests/support/MessagePump.h"
#include "tests/support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using KSW::AnnouncementListener;
    using KSW::DeviceList;
    using TestSupport::eventIs;
    using TestSupport::SimulatedUnit;
    using UnitTestSupport::msSince;
    using UnitTestSupport::SteadyClock;

    // The HTTP port the simulated units serve their identity pages on; the state root is built
    // with the same port so the finder asks there.
    constexpr int httpPort = 8080;

    // Catches hangs only; never a measure of speed.
    constexpr int generousMs = 15000;

    // Whether some socket of this network is bound to the announcement port
    // (the kernel's table, so that looking does not disturb the listener's
    // own bind).
    bool announcementPortIsBound()
    {
        // Each line of the kernel table holds a slot field, then the local address and port in
        // hex; the header line's second field is a word and never matches.
        std::ifstream table ("/proc/net/udp");
        std::string line;
        char port[8];
        // Builds a colon and the port as four uppercase hex digits: a port of 50002 gives ":C352",
        // which must end the local-address field.
        std::snprintf (port, sizeof (port), ":%04X", AnnouncementListener::announcementPort);

        while (std::getline (table, line))
        {
            std::istringstream fields (line);
            std::string slot, local;
            fields >> slot >> local;

            // The size check keeps compare's start position inside the string before the last five
            // characters are compared.
            if (local.size() > 5 && local.compare (local.size() - 5, 5, port) == 0)
                return true;
        }

        return false;
    }

    // Polls every 5 ms until the listener has bound the port; tests with a background collection
    // call it before the units' announcements matter, so none go to a port nobody holds.
    bool waitUntilListening (int timeoutMs = generousMs)
    {
        const auto start = SteadyClock::now();

        while (msSince (start) < timeoutMs)
        {
            if (announcementPortIsBound())
                return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        return false;
    }

    std::string okPage (const std::string& body)
    {
        return UnitTestSupport::pageOf ("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", body, 300);
    }

    //==============================================================================
    // Loopback units that announce (or not) and serve their identity page,
    // and a device finder as the processor builds it.
    class Announcements : public ::testing::Test
    {
    protected:
        // One simulated unit: its loopback address, the serial it reports, and options appended to
        // the defaults, each starting with a comma.
        struct Unit
        {
            std::string address;
            std::string serial;
            std::string extra;   // further key=value pairs of the unit
        };

        void SetUp() override
        {
            // The finder is built over this TcpIp and the shared state root, as the processor
            // builds it.
            tcpIp = std::make_unique<KSW::TcpIp> ("HLV", state);
            finder = std::make_unique<KSW::DeviceFinder> (tcpIp.get(), nullptr, state);
        }

        void TearDown() override
        {
            // The finder goes first because it was handed tcpIp.get() and must not outlive it.
            finder.reset();
            tcpIp.reset();
        }

        bool startUnits (const std::vector<Unit>& units)
        {
            SimulatedUnit::Options options;

            // Every unit starts with streaming and its own discovery off and a short announcement
            // period; the unit's extra options are appended to that text.
            for (const auto& unit : units)
                options.units.push_back ({ unit.address, unit.serial, httpPort, UnitTestSupport::unitStreamPort,
                                           "stream=off,discovery=off,announce-period=100" + unit.extra });

            options.extraArguments = { "--no-broadcast" };
            options.maximumLifetimeSeconds = 240;
            return sim.start (options);
        }

        // Each call makes a fresh listener over the same finder and the same stop flag, so setting
        // stop affects every listener this fixture makes.
        AnnouncementListener makeListener() { return AnnouncementListener (*finder, &stop); }

        // One collection on a thread of its own.
        std::future<DeviceList> collectInBackground (juce::uint32 windowMs)
        {
            // The future lets the test drive the units while the window is open; the listener is
            // made and used on the worker thread.
            return std::async (std::launch::async, [this, windowMs] { return makeListener().collect (windowMs); });
        }

        // Counts only /dinfo requests to the address, the identity reads, ignoring any other path
        // the unit is asked for.
        std::size_t identityRequestsTo (const std::string& address)
        {
            std::size_t count = 0;

            for (const auto& event : sim.events (eventIs ("http_request", address)))
                if (event.text ("path") == "/dinfo")
                    ++count;

            return count;
        }

        // The first two addresses of the simulator's loopback range; the failure test takes
        // addresses 2 to 5.
        const std::string unitA = SimulatedUnit::loopbackAddress (0);
        const std::string unitB = SimulatedUnit::loopbackAddress (1);

        TestSupport::TemporaryUserFolders folders;
        juce::ValueTree state = UnitTestSupport::makeStateRoot (httpPort);
        std::unique_ptr<KSW::TcpIp> tcpIp;
        std::unique_ptr<KSW::DeviceFinder> finder;
        std::atomic<bool> stop { false };
        SimulatedUnit sim;
    };

    //==============================================================================
    TEST_F (Announcements, EachUnitCountsOnceInTheOrderOfItsFirstAnnouncement)
    {
        // B starts with announcing off, so it is heard only when the test says, after A.
        ASSERT_TRUE (startUnits ({ { unitA, "1000000001", "" }, { unitB, "1000000002", ",announce=off" } })) << sim.error();

        auto collecting = collectInBackground (3000);
        ASSERT_TRUE (waitUntilListening());

        // A has been heard more than once before B says a word.
        const auto announcedByA = [&] { return sim.events (eventIs ("announce_sent", unitA)).size(); };
        // Baseline taken once the window is open, so the wait below needs two announcements from A
        // made during the window.
        const auto before = announcedByA();
        ASSERT_TRUE (sim.waitForCount (eventIs ("announce_sent", unitA), before + 2, generousMs));
        // "now" sends one announcement at once; "on" then resumes periodic announcing, so B too is
        // heard repeatedly but must be read only once.
        ASSERT_TRUE (sim.run ("announce " + unitB + " now"));
        ASSERT_TRUE (sim.run ("announce " + unitB + " on"));

        ASSERT_EQ (collecting.wait_for (std::chrono::milliseconds (generousMs)), std::future_status::ready);
        // The list keeps first-heard order: A before B, although both announce many times.
        EXPECT_EQ (collecting.get(), (DeviceList { { unitA, "1000000001" }, { unitB, "1000000002" } }));

        // Dozens of announcements, one identity read per unit.
        EXPECT_GT (sim.events (eventIs ("announce_sent", unitA)).size(), before + 5);
        // Repeat announcements from an already confirmed unit bring no further identity read.
        EXPECT_EQ (identityRequestsTo (unitA), 1u);
        EXPECT_EQ (identityRequestsTo (unitB), 1u);
    }

    TEST_F (Announcements, UnitsWithoutAUsableSerialAreLeftOut)
    {
        const auto refusing = SimulatedUnit::loopbackAddress (2);
        const auto noPage = SimulatedUnit::loopbackAddress (3);
        const auto errorSerial = SimulatedUnit::loopbackAddress (4);
        const auto emptySerial = SimulatedUnit::loopbackAddress (5);

        ASSERT_TRUE (startUnits ({ { unitA, "1000000001", "" },
                                   { refusing, "1000000002", "" },
                                   { noPage, "1000000003", "" },
                                   { errorSerial, "1000000004", "" },
                                   { emptySerial, "1000000005", "" } })) << sim.error();

        // Four ways the identity read fails: connection refused, a 404 for /dinfo, a page whose
        // SNR is "Error", and one whose SNR is empty.
        ASSERT_TRUE (sim.run ("fault " + refusing + " refuse"));
        ASSERT_TRUE (sim.run ("fault " + noPage + " 404 path=/dinfo"));
        ASSERT_TRUE (sim.run ("page " + errorSerial + " /dinfo " + SimulatedUnit::quote (okPage ("<h1>HLV</h1>SNR: \"Error\""))));
        ASSERT_TRUE (sim.run ("page " + emptySerial + " /dinfo " + SimulatedUnit::quote (okPage ("<h1>HLV</h1>SNR: \"\""))));

        // Runs on the test's own thread; collect returns only after its window.
        const auto found = makeListener().collect (1200);

        // Only A has a usable serial; the refusing unit is left out of the count below, since its
        // connection is refused and it serves no page.
        EXPECT_EQ (found, (DeviceList { { unitA, "1000000001" } }));

        // Each was heard and asked.
        for (const auto& address : { noPage, errorSerial, emptySerial })
            EXPECT_EQ (identityRequestsTo (address), 1u) << address;
    }

    TEST_F (Announcements, WithNobodyAnnouncingTheWindowRunsItsFullLengthAndFindsNothing)
    {
        ASSERT_TRUE (startUnits ({ { unitA, "1000000001", ",announce=off" } })) << sim.error();

        constexpr juce::uint32 windowMs = 800;
        const auto start = SteadyClock::now();
        // With announcing off, A never speaks during this window.
        const auto found = makeListener().collect (windowMs);

        EXPECT_TRUE (found.empty());
        // With nothing heard, collect still waits out the whole window instead of returning early.
        EXPECT_GE (msSince (start), (long long) windowMs);
        // No accepted connection at any unit shows no identity read was even tried.
        EXPECT_TRUE (sim.events (eventIs ("http_accept")).empty()) << "nobody to ask";
    }

    TEST_F (Announcements, AWindowNeverOutlastsTheLongestWindow)
    {
        const auto start = SteadyClock::now();
        // The largest possible request is capped at maximumWindowMs, so the call lasts at least
        // the cap and returns within generousMs after it.
        const auto found = makeListener().collect (std::numeric_limits<juce::uint32>::max());

        EXPECT_TRUE (found.empty());
        EXPECT_GE (msSince (start), (long long) AnnouncementListener::maximumWindowMs);
        EXPECT_LT (msSince (start), (long long) AnnouncementListener::maximumWindowMs + generousMs);
    }

    TEST_F (Announcements, AStopEndsTheWindowAndSkipsTheIdentityReads)
    {
        ASSERT_TRUE (startUnits ({ { unitA, "1000000001", "" } })) << sim.error();

        constexpr juce::uint32 windowMs = 5000;
        auto collecting = collectInBackground (windowMs);
        ASSERT_TRUE (waitUntilListening());
        // Waits until A has announced into the open window, so the stop below comes after an
        // announcement but before the window would end.
        ASSERT_TRUE (sim.waitForEvent (eventIs ("announce_sent", unitA), generousMs).has_value());

        const auto stoppedAt = SteadyClock::now();
        // The shared flag every listener of this fixture was given a pointer to.
        stop = true;

        ASSERT_EQ (collecting.wait_for (std::chrono::milliseconds (generousMs)), std::future_status::ready);
        EXPECT_TRUE (collecting.get().empty());
        EXPECT_LT (msSince (stoppedAt), (long long) windowMs / 2) << "well before the window's end";
        // A announced, yet the stop leaves the result empty and its identity page unread.
        EXPECT_EQ (identityRequestsTo (unitA), 0u);

        // The port is let go: nothing holds it after the last window.
        EXPECT_FALSE (announcementPortIsBound());

        // Already stopped: nothing is opened at all.
        const auto start = SteadyClock::now();
        // stop is still true, so this listener returns at once with nothing.
        EXPECT_TRUE (makeListener().collect (windowMs).empty());
        EXPECT_LT (msSince (start), (long long) windowMs / 2);
    }

    TEST_F (Announcements, APortHeldByAnotherProgramGivesNothingAtOnce)
    {
        ASSERT_TRUE (startUnits ({ { unitA, "1000000001", "" } })) << sim.error();

        // A socket bound to the announcement port with address reuse off, held in other for the
        // rest of the test, keeps the listener from binding it.
        Platform::UdpOptions exclusive;
        exclusive.reuseAddress = false;
        const auto other = Platform::openUdp ({}, AnnouncementListener::announcementPort, exclusive);
        ASSERT_TRUE (other.ok());

        constexpr juce::uint32 windowMs = 5000;
        const auto start = SteadyClock::now();
        EXPECT_TRUE (makeListener().collect (windowMs).empty());
        // Without the port, collect returns at once rather than waiting out the window.
        EXPECT_LT (msSince (start), (long long) windowMs / 2) << "no window without the port";
    }

    //==============================================================================
    // Two windows open at once, in one process, both hear the unit: whether
    // it announces to the network's broadcast address or to this computer's
    // address alone (which the system hands to one socket only, so two
    // sockets on the port would not both hear it).
    class TwoListeners : public Announcements,
                         public ::testing::WithParamInterface<const char*>
    {
    };

    TEST_P (TwoListeners, BothHearEveryUnit)
    {
        ASSERT_TRUE (startUnits ({ { unitA, "1000000001", std::string (",announce=off,announce-to=") + GetParam() } }))
            << sim.error();

        auto first = collectInBackground (3000);
        ASSERT_TRUE (waitUntilListening());
        // Opened after the first is listening and with a shorter window, so the second window lies
        // inside the first and the announcements sent 300 ms on fall in both.
        auto second = collectInBackground (2000);

        // A few announcements while both windows are open, none while only
        // one of them is.
        std::this_thread::sleep_for (std::chrono::milliseconds (300));

        for (int i = 0; i < 5; ++i)
        {
            ASSERT_TRUE (sim.run ("announce " + unitA + " now"));
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }

        // Both must finish; either one hanging fails the test rather than blocking it.
        ASSERT_EQ (first.wait_for (std::chrono::milliseconds (generousMs)), std::future_status::ready);
        ASSERT_EQ (second.wait_for (std::chrono::milliseconds (generousMs)), std::future_status::ready);

        const DeviceList expected { { unitA, "1000000001" } };
        EXPECT_EQ (first.get(), expected);
        EXPECT_EQ (second.get(), expected);
        // Both collections ended, so neither listener may still hold the port.
        EXPECT_FALSE (announcementPortIsBound()) << "the port is let go after the last window";
    }

    // Names the two cases Broadcast for "auto" and OneAddress for the single address.
    INSTANTIATE_TEST_SUITE_P (Targets, TwoListeners, ::testing::Values ("auto", "127.0.0.1"),
                              [] (const auto& target) { return std::string (target.index == 0 ? "Broadcast" : "OneAddress"); });

    //==============================================================================
    // Several plug-in instances in one process listen at the same time, each
    // confirming through its own device finder.
    TEST_F (Announcements, SeveralInstancesCollectAtOnce)
    {
        // A announces to one address, B to the default target, so the two instances must share
        // both kinds of delivery.
        ASSERT_TRUE (startUnits ({ { unitA, "1000000001", ",announce-to=127.0.0.1" },
                                   { unitB, "1000000002", "" } })) << sim.error();

        // Set for this test only and before both processors are built.
        const TestSupport::ScopedEnvironmentVariable port ("KSW_DEVICE_HTTP_PORT", std::to_string (httpPort));
        KSW::PluginProcessor one, two;

        std::future<DeviceList> fromOne, fromTwo;
        // Both collections run off the message thread within generousMs and are started before
        // either is waited on, so their windows overlap.
        const bool finished = TestSupport::runOffMessageThread ([&]
        {
            fromOne = std::async (std::launch::async, [&] { return one.collectDeviceAnnouncements (1200); });
            fromTwo = std::async (std::launch::async, [&] { return two.collectDeviceAnnouncements (1200); });
            fromOne.wait();
            fromTwo.wait();
        }, generousMs);
        ASSERT_TRUE (finished);

        // Arrival order between the two units can differ per instance, so results are compared
        // sorted by address.
        auto sortedByAddress = [] (DeviceList list)
        {
            std::sort (list.begin(), list.end(), [] (const auto& a, const auto& b) { return a.ip < b.ip; });
            return list;
        };

        const DeviceList expected { { unitA, "1000000001" }, { unitB, "1000000002" } };
        EXPECT_EQ (sortedByAddress (fromOne.get()), sortedByAddress (expected));
        EXPECT_EQ (sortedByAddress (fromTwo.get()), sortedByAddress (expected));

        // Each instance read each unit's identity itself.
        EXPECT_EQ (identityRequestsTo (unitA), 2u);
        // Each unit was read twice, once by each instance's own finder.
        EXPECT_EQ (identityRequestsTo (unitB), 2u);
    }
} // namespace
