/*
 * These tests run the device finder against simulated units over HTTP. The fixture builds TcpIp
 * and DeviceFinder on the test fixture's state tree, the same way the processor builds them.
 * Table-driven cases serve exact pages or inject faults for "/dinfo" and "/info", then compare the
 * serial read, the check result, the published port and the log lines. Further tests cover timing
 * and threads: port writes posted through the message thread, a check that keeps the binding it
 * started with, a replaced tree, and concurrent reads.
 */
#include "UnitTestSupport.h"

#include "modules/ksw_device_finder/DeviceFinder.h"
#include "modules/ksw_tcp_ip/TcpIp.h"
#include "tests/support/MessagePump.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

namespace
{
    using KSW::DeviceFinder;
    using KSW::TcpIp;
    using TestSupport::eventIs;
    using UnitTestSupport::msSince;
    using UnitTestSupport::pageOf;
    using UnitTestSupport::SteadyClock;
    namespace ids = StateIdentifiers;

    // Every expected log line for this module ends with this tag.
    const std::string sourceTag = ":::ksw_device_finder/DeviceFinder.cpp:::";
    // The blank line at the end closes the headers, so the body follows at once.
    const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";

    std::string identityBody (const std::string& serial, const std::string& name = "HLV")
    {
        // The unit's name goes into the h1 and the quoted DEVICE field, and the serial goes into
        // the quoted SNR field. For example, identityBody("1234567890") gives SNR: "1234567890".
        return "<html><h1>" + name + "</h1><pre>DEVICE: \"" + name + "\"\nSNR: \"" + serial + "\"\n</pre>";
    }

    // The modules as the processor builds them, on the fixture's tree.
    class FinderTest : public UnitTestSupport::UnitTest
    {
    protected:
        void SetUp() override
        {
            // TcpIp is built first because the finder receives its raw pointer.
            tcpIp = std::make_unique<TcpIp> ("HLV", state);
            finder = std::make_unique<DeviceFinder> (tcpIp.get(), nullptr, state);
        }

        void TearDown() override
        {
            // The finder holds a pointer to tcpIp, so it is destroyed first.
            finder.reset();
            tcpIp.reset();
        }

        void bindTo (const std::string& address, const std::string& serial)
        {
            // The check compares the unit at DEVICE_IP with the serial stored under SERIAL.
            state.setProperty (ids::DEVICE_IP, juce::String (address), nullptr);
            state.setProperty (ids::SERIAL, juce::String (serial), nullptr);
        }

        std::unique_ptr<TcpIp> tcpIp;
        std::unique_ptr<DeviceFinder> finder;
    };

    std::size_t occurrences (const std::string& text, const std::string& piece)
    {
        std::size_t count = 0;

        // The search resumes one character past each match, so overlapping matches count. For
        // example, "aa" occurs 3 times in "aaaa".
        for (auto at = text.find (piece); at != std::string::npos; at = text.find (piece, at + 1))
            ++count;

        return count;
    }

    //==========================================================================
    TEST (DeviceFinderFrame, ReplacesTheDnameArrayChildAndLeavesItBehind)
    {
        // The tree starts with a stale DNAME_ARRAY child ahead of a PARAM child.
        auto state = UnitTestSupport::makeStateRoot (8080);
        juce::ValueTree old (ids::DNAME_ARRAY);
        old.setProperty ("stale", true, nullptr);
        state.appendChild (old, nullptr);
        state.appendChild (juce::ValueTree ("PARAM"), nullptr);

        TcpIp tcpIp ("HLV", state);
        auto finder = std::make_unique<DeviceFinder> (&tcpIp, nullptr, state);

        // The stale child is removed and an empty one is appended, so PARAM moves to index 0 and
        // the fresh child comes last.
        ASSERT_EQ (state.getNumChildren(), 2);
        EXPECT_EQ (state.getChild (0).getType().toString(), "PARAM");
        const auto fresh = state.getChild (1);
        EXPECT_TRUE (fresh.hasType (ids::DNAME_ARRAY));
        EXPECT_EQ (fresh.getNumProperties(), 0);
        EXPECT_EQ (fresh.getNumChildren(), 0);

        finder.reset();
        // Destroying the finder leaves the child it added in place.
        EXPECT_EQ (state.getChildWithName (ids::DNAME_ARRAY), fresh) << "the child stays after the finder";
    }

    //==========================================================================
    // The identity page table: exact bytes (or a fault of the unit), what
    // the identity read and the identity check make of it, and their log.
    struct IdentityCase
    {
        const char* name;
        std::string page;                  // served for "/dinfo" when not empty
        std::string fault;                 // else a fault of the unit, when not empty
        std::string storedSerial;
        std::string readSerial;            // what the identity read returns
        int check;                         // what the identity check returns
        // The pieces must appear in the log in this order, and the number of "101:::" markers must
        // equal the list's size.
        std::vector<std::string> logged;   // pieces the log holds, in this order; empty: nothing logged
    };

    // page200 and page199 differ only in the length given to pageOf. The table expects the
    // 200-character page to be read and the 199-character page to be refused with a logged length.
    const std::string page200 = pageOf (okHead, identityBody ("1234567890"), 200);
    const std::string page199 = pageOf (okHead, identityBody ("1234567890"), 199);
    const std::string notFoundPage = pageOf ("HTTP/1.1 404 Not Found\r\n\r\n", identityBody ("1234567890"), 300);

    // Some rows need explaining. EmptySerial reads "" against a stored serial, so the check gives
    // 2, while EmptySerialNoneStored gives 1. The ContentLengthOf404 and SerialHolding404 rows
    // show that a 404 outside the status line is not taken as not found. OtherKindOfUnit gives -1,
    // and NoAnswer gives -2.
    const IdentityCase identityCases[] = {
        { "Exactly200Characters", page200, "", "1234567890", "1234567890", 1, {} },
        { "Only199Characters", page199, "", "1234567890", "Error", -1,
          { "101:::Error in GetSerialFromDevice, length is 199 returned = " + page199 + " 1" + sourceTag,
            "101:::Error in CheckRightDevice, length is 199 returned = " + page199 + " 1" + sourceTag } },
        { "EmptySerial", pageOf (okHead, identityBody (""), 300), "", "1234567890", "", 2, {} },
        { "EmptySerialNoneStored", pageOf (okHead, identityBody (""), 300), "", "", "", 1, {} },
        { "MissingClosingQuote", pageOf (okHead, "<h1>HLV</h1>SNR: \"1234567890", 300), "", "1234567890", "Error", 1, {} },
        { "NotFoundStatusLine", notFoundPage, "", "1234567890", "Error", -1,
          { "101:::Error in GetSerialFromDevice, find 404 1" + sourceTag,
            "101:::Error in CheckRightDevice, find 404" + sourceTag } },
        { "UnitsOwnNotFoundPage", "", "404", "1234567890", "Error", -1,
          { "101:::Error in GetSerialFromDevice, find 404 1" + sourceTag,
            "101:::Error in GetSerialFromDevice, length is ",
            "101:::Error in CheckRightDevice, find 404" + sourceTag,
            "101:::Error in CheckRightDevice, length is " } },
        { "ContentLengthOf404", pageOf ("HTTP/1.1 200 OK\r\nContent-Length: 404\r\n\r\n", identityBody ("1234567890"), 404),
          "", "1234567890", "1234567890", 1, {} },
        { "SerialHolding404", pageOf (okHead, identityBody ("4040440404"), 300), "", "4040440404", "4040440404", 1, {} },
        { "OtherSerial", "", "wrong-serial 5555555555", "1234567890", "5555555555", 2, {} },
        { "OtherKindOfUnit", pageOf (okHead, identityBody ("1234567890", "ABC"), 300), "", "1234567890", "1234567890", -1, {} },
        { "SerialNamedError", pageOf (okHead, identityBody ("Error"), 300), "", "", "Error", 1, {} },
        { "NoAnswer", "", "refuse", "1234567890", "Error", -2, {} },
    };

    // Without this, gtest would print each case's bytes; with it, failures name the case.
    void PrintTo (const IdentityCase& c, std::ostream* out) { *out << c.name; }

    class IdentityPageCase : public FinderTest,
                             public ::testing::WithParamInterface<IdentityCase>
    {
    };

    TEST_P (IdentityPageCase, GivesTheReadAndCheckResultsAndLogsUnusablePages)
    {
        const auto& c = GetParam();
        ASSERT_TRUE (startUnits()) << sim.error();

        if (! c.page.empty())
        {
            // The page or fault is in place before the binding is set and before any request is
            // made.
            ASSERT_TRUE (servePage ("/dinfo", c.page));
        }

        if (! c.fault.empty())
        {
            ASSERT_TRUE (sim.run ("fault " + unitA + " " + c.fault));
        }

        bindTo (unitA, c.storedSerial);

        // The read runs before the check, so the read's log lines come first in the expected
        // order.
        EXPECT_EQ (finder->GetSerialFromDevice (unitA).toStdString(), c.readSerial);
        EXPECT_EQ (finder->CheckRightDevice(), c.check);

        const auto log = logText();
        // An equal count means no extra error lines beyond the expected pieces.
        EXPECT_EQ (occurrences (log, "101:::"), c.logged.size()) << log;
        std::size_t from = 0;

        for (const auto& piece : c.logged)
        {
            const auto at = log.find (piece, from);
            ASSERT_NE (at, std::string::npos) << "missing in order: " << piece << "\nlog:\n" << log;
            // The search moves past each match, so the next piece must appear later in the log.
            from = at + piece.size();
        }

        if (c.logged.empty())
        {
            // An empty list requires a completely empty log, not just one without "101:::" lines.
            EXPECT_EQ (log, "");
        }

        if (c.readSerial == "Error")
        {
            // This applies to every row whose string read is "Error", including SerialNamedError,
            // where the unit reports that word as its serial.
            EXPECT_FALSE (finder->readSerial (unitA).has_value()) << "a failed read is never a serial";
        }
    }

    // The generator turns each case name into the test's name suffix.
    INSTANTIATE_TEST_SUITE_P (Pages, IdentityPageCase, ::testing::ValuesIn (identityCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    //==========================================================================
    struct InfoCase
    {
        const char* name;
        std::string page;     // served for "/info" when not empty
        std::string fault;    // else a fault, when not empty
        int port;             // the query's result
        int published;        // DEVICE_PORT afterwards (it held 1234 before)
    };

    const std::string jsonHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";

    // The published value does not always follow the result. NotANumber returns 0 and publishes
    // it, EndsBeforeTheNumber returns 0 but leaves 1234, and NoAnswer publishes -1.
    const InfoCase infoCases[] = {
        { "UnitsOwnPage", "", "", UnitTestSupport::unitStreamPort, UnitTestSupport::unitStreamPort },
        { "PortTooLarge", jsonHead + "{\"port\": 70000}", "", -1, 1234 },
        { "NotANumber", jsonHead + "{\"port\": \"x\"}", "", 0, 0 },
        { "NoPortMember", jsonHead + "{\"device\": \"HLV\"}", "", -1, 1234 },
        { "EndsBeforeTheNumber", jsonHead + "{\"port\": ", "", 0, 1234 },
        { "ServerError", "", "500 path=/info", -1, 1234 },
        { "NoAnswer", "", "refuse", -1, -1 },
    };

    void PrintTo (const InfoCase& c, std::ostream* out) { *out << c.name; }

    class InfoPageCase : public FinderTest,
                         public ::testing::WithParamInterface<InfoCase>
    {
    };

    TEST_P (InfoPageCase, GivesThePortAndPublishesItWhereItShould)
    {
        const auto& c = GetParam();
        ASSERT_TRUE (startUnits()) << sim.error();

        if (! c.page.empty())
        {
            ASSERT_TRUE (servePage ("/info", c.page));
        }

        if (! c.fault.empty())
        {
            ASSERT_TRUE (sim.run ("fault " + unitA + " " + c.fault));
        }

        // The 1234 seed shows whether the query wrote the tree at all.
        state.setProperty (ids::DEVICE_PORT, 1234, nullptr);

        EXPECT_EQ (finder->getPortFromDevice (unitA), c.port);
        // The value is read with no pumping, so a query made on the message thread must apply its
        // write before returning.
        EXPECT_EQ (static_cast<int> (state[ids::DEVICE_PORT]), c.published) << "on the message thread at once";
    }

    INSTANTIATE_TEST_SUITE_P (Pages, InfoPageCase, ::testing::ValuesIn (infoCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    //==========================================================================
    TEST_F (FinderTest, PortQueryOffTheMessageThreadPublishesThroughIt)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        state.setProperty (ids::DEVICE_PORT, 0, nullptr);

        int port = 0;
        // The query runs on a worker thread, and join ensures it has returned before the checks.
        std::thread worker ([&] { port = finder->getPortFromDevice (unitA); });
        worker.join();

        EXPECT_EQ (port, streamPort);
        // The value is still 0 after the query returns, which shows the write was posted. Pumping
        // the message loop applies it.
        EXPECT_EQ (static_cast<int> (state[ids::DEVICE_PORT]), 0) << "the query returns before its write is applied";
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return static_cast<int> (state[ids::DEVICE_PORT]) == streamPort; }, 2000));
    }

    TEST_F (FinderTest, RepeatedProbeOfTheBoundAddress)
    {
        ASSERT_TRUE (startUnits()) << sim.error();

        state.setProperty (ids::DEVICE_IP, juce::String (unitA), nullptr);
        // A unit answering at the bound address counts as reachable.
        EXPECT_EQ (finder->isDeviceReachable(), 1);

        state.setProperty (ids::DEVICE_IP, juce::String (nobody), nullptr);
        auto start = SteadyClock::now();
        // Three refused probes add up to well under a second.
        EXPECT_EQ (finder->isDeviceReachable(), -1);
        EXPECT_LT (msSince (start), 1000) << "three refusals come at once";

        // An empty address is unreachable too.
        state.setProperty (ids::DEVICE_IP, "", nullptr);
        EXPECT_EQ (finder->isDeviceReachable(), -1);

        // A silent address would cost three probe time-outs; shutting the
        // HTTP client down ends the wait.
        UnitTestSupport::SilentPeer silent (unitB, httpPort);
        ASSERT_TRUE (silent.ready());
        state.setProperty (ids::DEVICE_IP, juce::String (unitB), nullptr);

        auto probing = std::async (std::launch::async, [&] { return finder->isDeviceReachable(); });
        // After 300 ms the probe is still pending, which shows it is waiting on the silent peer.
        EXPECT_EQ (probing.wait_for (std::chrono::milliseconds (300)), std::future_status::timeout);
        start = SteadyClock::now();
        // Aborting requests must end the pending probe, which returns -1 within a second.
        tcpIp->abortRequests();
        EXPECT_EQ (probing.get(), -1);
        EXPECT_LT (msSince (start), 1000);
    }

    TEST_F (FinderTest, CheckUsesTheValuesAsTheyStoodWhenItStarted)
    {
        ASSERT_TRUE (startUnits (2)) << sim.error();
        bindTo (unitA, serialA);

        // A slow reply keeps the check running while the tree changes.
        ASSERT_TRUE (sim.run ("fault " + unitA + " slow 64 150"));
        auto checking = std::async (std::launch::async, [&] { return finder->CheckRightDevice(); });
        // Waiting until unit A sees the request shows the check has already read its binding
        // before the rebinding below.
        ASSERT_TRUE (sim.waitForEvent (eventIs ("http_request", unitA), 3000).has_value());

        bindTo (unitB, "9999999999");

        int result = 0;
        // The loop pumps messages while polling the future, so anything the check posts to the
        // message thread can run.
        ASSERT_TRUE (TestSupport::pumpUntil ([&]
        {
            if (checking.wait_for (std::chrono::milliseconds (0)) != std::future_status::ready)
                return false;

            result = checking.get();
            return true;
        }, 10000));

        EXPECT_EQ (result, 1) << "unit A with serial A, as bound when the check started";
        // The check never contacted unit B, even though B was bound before it finished.
        EXPECT_TRUE (sim.events (eventIs ("http_request", unitB)).empty());

        // The next check sees the new binding.
        EXPECT_EQ (finder->CheckRightDevice(), 2);
    }

    TEST_F (FinderTest, ChecksFollowAReplacedTree)
    {
        ASSERT_TRUE (startUnits (2)) << sim.error();
        bindTo (unitA, serialA);
        ASSERT_EQ (finder->CheckRightDevice(), 1);

        auto replacement = UnitTestSupport::makeStateRoot (httpPort);
        replacement.setProperty (ids::DEVICE_IP, juce::String (unitB), nullptr);
        replacement.setProperty (ids::SERIAL, juce::String (serialA), nullptr);
        // The fixture's tree is replaced by a new root that binds unit B with serial A.
        state = replacement;

        int fromPool = 0;
        // The check runs off the message thread, with a limit.
        ASSERT_TRUE (TestSupport::runOffMessageThread ([&] { fromPool = finder->CheckRightDevice(); }, 10000));
        EXPECT_EQ (fromPool, 2) << "unit B, which has another serial";

        // A port query off the message thread writes into the new root.
        std::thread worker ([&] { finder->getPortFromDevice (unitB); });
        worker.join();
        // The posted write must land in the replacement root, not in the old tree.
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return static_cast<int> (replacement[ids::DEVICE_PORT]) == streamPort; }, 2000));
    }

    TEST_F (FinderTest, ConcurrentIdentityReadsEachGetTheirOwnUnitsSerial)
    {
        ASSERT_TRUE (startUnits (2)) << sim.error();
        // Slowing unit A's replies makes the reads to the two units overlap in time.
        ASSERT_TRUE (sim.run ("fault " + unitA + " slow 64 20"));

        constexpr int threads = 8;
        constexpr int readsPerThread = 5;
        std::atomic<int> wrong { 0 }, done { 0 };
        std::vector<std::thread> workers;

        for (int t = 0; t < threads; ++t)
        {
            workers.emplace_back ([&, t]
            {
                for (int i = 0; i < readsPerThread; ++i)
                {
                    // (t + i) % 2 alternates the units. Thread 0 asks A, B, A, B, A and thread 1
                    // asks B, A, B, A, B, so the 40 reads split 20 and 20.
                    const bool askA = (t + i) % 2 == 0;

                    if (finder->GetSerialFromDevice (askA ? unitA : unitB).toStdString() != (askA ? serialA : serialB))
                        ++wrong;

                    ++done;
                }
            });
        }

        for (auto& worker : workers)
            worker.join();

        // All 8 × 5 = 40 reads must finish, and none may return the other unit's serial.
        EXPECT_EQ (done.load(), threads * readsPerThread);
        EXPECT_EQ (wrong.load(), 0);
    }
} // namespace
