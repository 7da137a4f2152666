/*
 * Tests KSW::TcpIp, which sends an HTTP GET to a unit's address and returns the raw reply, against
 * units started through the UnitTest fixture and against ScriptedPeer listeners. The sim takes
 * fault commands (slow, silent, reset, refuse) and reports events. Each test sets a fault, times
 * the call with SteadyClock and checks the result against TcpIp's own time-out and size constants.
 * TcpIp reads the HTTP port from the state tree once when it is built. It also follows DEVICE_IP
 * to keep SLAVE_CONNECTED_IP in step, so tests set the tree before constructing it.
 */
#include "UnitTestSupport.h"

#include "modules/ksw_tcp_ip/TcpIp.h"
#include "tests/support/MessagePump.h"

#include <atomic>
#include <functional>
#include <future>
#include <regex>
#include <thread>

namespace
{
    using KSW::TcpIp;
    using TestSupport::eventIs;
    using UnitTestSupport::msSince;
    using UnitTestSupport::SteadyClock;
    namespace ids = StateIdentifiers;

    // The exact bytes a request must send: the request line, a Host header with no port,
    // Connection: close, and the blank line that ends the headers.
    std::string requestBytes (const std::string& page, const std::string& host)
    {
        return "GET " + page + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    }

    // A peer of the test's own on a free port: it accepts one connection at
    // a time and hands it to `serve`, which must end when `stop` is set.
    class ScriptedPeer
    {
    public:
        using Serve = std::function<void (const Platform::SocketHandle& connection, const std::atomic<bool>& stop)>;

        ScriptedPeer (const std::string& address, Serve serveConnection) : serve (std::move (serveConnection))
        {
            // Port 0 lets the system choose a free port. If listening fails, no thread starts and
            // port() stays 0, which the tests check with ASSERT_GT.
            auto opened = Platform::listenTcp (address, 0, 8);

            if (! opened.ok())
                return;

            listener = std::move (opened.socket);
            listeningPort = opened.port;
            thread = std::thread ([this]
            {
                while (! stop)
                {
                    // Each accept waits at most 100 ms and is also given stop, so the loop notices
                    // stop soon after it is set.
                    auto accepted = Platform::acceptTcp (listener, 100, &stop);

                    // Connections are served one at a time on this thread. A serve function that
                    // ignored stop would keep the destructor's join waiting.
                    if (accepted.status == Platform::IoStatus::ok)
                        serve (accepted.socket, stop);
                }
            });
        }

        ~ScriptedPeer()
        {
            // stop must be set before the join so that both the accept loop and a running serve
            // end.
            stop = true;

            if (thread.joinable())
                thread.join();
        }

        int port() const { return listeningPort; }

    private:
        Serve serve;
        Platform::SocketHandle listener;
        int listeningPort = 0;
        std::atomic<bool> stop { false };
        std::thread thread;
    };

    class TcpIpTest : public UnitTestSupport::UnitTest
    {
    protected:
        std::string normalIdentityReply (TcpIp& tcpIp)
        {
            // The unfaulted reply that the fault tests compare against, taken before any fault is
            // set.
            return tcpIp.request ("/dinfo", unitA).text.toStdString();
        }
    };

    //==========================================================================
    class TcpIpOnPort : public UnitTestSupport::UnitTest,
                        public ::testing::WithParamInterface<int>
    {
    };

    TEST_P (TcpIpOnPort, SendsTheExactRequestAndReturnsTheWholeRawReply)
    {
        const int port = GetParam();
        // Starts one unit on the parameter port and writes that port into the tree before TcpIp is
        // built, because the port is read at construction.
        ASSERT_TRUE (startUnits (1, port)) << sim.error();
        state.setProperty (ids::HTTP_PORT, port, nullptr);
        TcpIp tcpIp ("HLV", state);
        EXPECT_EQ (tcpIp.getHttpPort(), port);

        const auto reply = tcpIp.request ("/dinfo", unitA);
        ASSERT_TRUE (reply.received());

        // The sim records the bytes it received, and they must equal requestBytes exactly.
        const auto request = sim.waitForEvent (eventIs ("http_request", unitA), 2000);
        ASSERT_TRUE (request.has_value());
        EXPECT_EQ (request->text ("data"), requestBytes ("/dinfo", unitA)) << "no port in Host, no other header";

        ASSERT_TRUE (sim.waitForEvent (eventIs ("http_reply", unitA), 2000).has_value());
        // The returned text must equal, byte for byte, what the sim reports it sent, headers
        // included.
        EXPECT_EQ (reply.text.toStdString(), lastReplySent (unitA, "/dinfo"));
        EXPECT_EQ (tcpIp.getLastResponse(), reply.text);

        // The maker's two forms of the same request.
        const auto info = tcpIp.httpGet ("/info", unitA);
        EXPECT_EQ (info.toStdString(), lastReplySent (unitA, "/info"));
        EXPECT_EQ (tcpIp.httpGetStatus ("/dinfo", unitA), TcpIp::replyReceived);
        EXPECT_EQ (tcpIp.getLastResponse(), reply.text);

        EXPECT_EQ (tcpIp.isReachable (unitA), TcpIp::reachable) << "the probe uses the same port";
    }

    // Runs on port 80, which is also the port used when the tree holds none, and on 8080.
    INSTANTIATE_TEST_SUITE_P (HttpPorts, TcpIpOnPort, ::testing::Values (80, 8080));

    //==========================================================================
    TEST_F (TcpIpTest, ReplyInSlowSegmentsArrivesWhole)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        TcpIp tcpIp ("HLV", state);
        const auto normal = normalIdentityReply (tcpIp);
        // A reply over 200 bytes spans several slow segments, so it has to be gathered across
        // pauses.
        ASSERT_GT (normal.size(), 200u);

        // Here the fault sends 40 bytes and then pauses 150 ms, repeatedly. The expected whole
        // reply shows these pauses end nothing.
        ASSERT_TRUE (sim.run ("fault " + unitA + " slow 40 150"));
        const auto reply = tcpIp.request ("/dinfo", unitA);

        ASSERT_TRUE (reply.received());
        EXPECT_EQ (reply.text.toStdString(), normal);
    }

    TEST_F (TcpIpTest, SilenceLongerThanTheReadTimeoutEndsTheReply)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        TcpIp tcpIp ("HLV", state);
        const auto normal = normalIdentityReply (tcpIp);

        // 100 bytes, then a pause longer than the read time-out.
        ASSERT_TRUE (sim.run ("fault " + unitA + " slow 100 " + std::to_string (TcpIp::readTimeoutMs + 1500)));
        const auto start = SteadyClock::now();
        const auto reply = tcpIp.request ("/dinfo", unitA);
        // The call must wait about the read time-out, with 100 ms of slack. It must also return
        // before the pause ends, rather than waiting for the next segment.
        const auto elapsed = msSince (start);

        ASSERT_TRUE (reply.received()) << "what arrived before the silence is the reply";
        EXPECT_EQ (reply.text.toStdString(), normal.substr (0, 100));
        EXPECT_GE (elapsed, TcpIp::readTimeoutMs - 100);
        EXPECT_LT (elapsed, TcpIp::readTimeoutMs + 1500) << "the reply must not wait for the next segment";
    }

    TEST_F (TcpIpTest, UnitThatNeverAnswersGivesAnEmptyReplyAfterTheReadTimeout)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        TcpIp tcpIp ("HLV", state);
        ASSERT_TRUE (sim.run ("fault " + unitA + " silent"));

        const auto start = SteadyClock::now();
        const auto reply = tcpIp.request ("/dinfo", unitA);

        // Silence counts as received with empty text once the read time-out has passed.
        EXPECT_TRUE (reply.received());
        EXPECT_TRUE (reply.text.isEmpty());
        EXPECT_GE (msSince (start), TcpIp::readTimeoutMs - 100);
    }

    TEST_F (TcpIpTest, ResetMidReplyKeepsWhatArrived)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        TcpIp tcpIp ("HLV", state);
        const auto normal = normalIdentityReply (tcpIp);

        // The expectation below shows this fault sends 40 bytes and then resets the connection.
        ASSERT_TRUE (sim.run ("fault " + unitA + " reset 40"));
        const auto reply = tcpIp.request ("/dinfo", unitA);

        // The reset is not an error: the 40 bytes that arrived before it are the reply.
        EXPECT_TRUE (reply.received());
        EXPECT_EQ (reply.text.toStdString(), normal.substr (0, 40));
    }

    TEST_F (TcpIpTest, RefusedConnectionFailsAtOnceAndKeepsTheLastResponse)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        TcpIp tcpIp ("HLV", state);
        const auto before = tcpIp.request ("/dinfo", unitA).text;

        ASSERT_TRUE (sim.run ("fault " + unitA + " refuse"));
        const auto start = SteadyClock::now();

        // A refusal gives connectFailed, the text 'Error' and notReachable, all within a second.
        // None of these overwrite the last good response.
        EXPECT_EQ (tcpIp.httpGetStatus ("/dinfo", unitA), TcpIp::connectFailed);
        EXPECT_EQ (tcpIp.httpGet ("/dinfo", unitA), "Error");
        EXPECT_EQ (tcpIp.isReachable (unitA), TcpIp::notReachable);
        EXPECT_LT (msSince (start), 1000) << "a refusal is an answer, not a time-out";
        EXPECT_EQ (tcpIp.getLastResponse(), before);
    }

    TEST_F (TcpIpTest, MissingPageIsLoggedMissingOrUnusableHostFailsWithoutTraffic)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        TcpIp tcpIp ("HLV", state);

        // An empty page fails before any connection and is logged as code 202, once per call, so
        // the two calls leave two lines.
        EXPECT_EQ (tcpIp.httpGet ("", unitA), "Error");
        EXPECT_EQ (tcpIp.httpGetStatus ("", unitA), TcpIp::noPageOrHost);

        const auto lines = logLines();
        ASSERT_EQ (lines.size(), 2u);
        // \d+ matches whichever line of TcpIp.cpp logs this. The path is reduced to its module
        // folder and file.
        const std::regex pageLine (R"(202:::No webpage specified:::ksw_tcp_ip/TcpIp\.cpp:::\d+:::)");

        for (const auto& line : lines)
            EXPECT_TRUE (std::regex_match (line, pageLine)) << line;

        EXPECT_EQ (tcpIp.httpGet ("/dinfo", ""), "Error");
        EXPECT_EQ (tcpIp.httpGetStatus ("/dinfo", ""), TcpIp::noPageOrHost);
        // An empty host fails the same way but adds no log line.
        EXPECT_EQ (logLines().size(), 2u) << "an empty host is not logged";

        const auto start = SteadyClock::now();

        // Names, ports, padding, leading zeros, the any-address and other 0.x addresses all fail
        // as connectFailed and notReachable. Together they finish within a second and leave no
        // http_accept event, so none of them reached a unit.
        for (const auto* host : { "halvora.local", "127.0.0.1:8080", " 127.0.0.1", "127.0.0.01", "0.0.0.0", "0.1.2.3" })
        {
            EXPECT_EQ (tcpIp.httpGetStatus ("/dinfo", host), TcpIp::connectFailed) << host;
            EXPECT_EQ (tcpIp.isReachable (host), TcpIp::notReachable) << host;
        }

        EXPECT_LT (msSince (start), 1000);
        EXPECT_TRUE (sim.events (eventIs ("http_accept")).empty());
    }

    TEST_F (TcpIpTest, AnyAddressNeverReachesThisHost)
    {
        // Something listens on every local address at the HTTP port.
        ScriptedPeer everywhere ("", [] (const Platform::SocketHandle&, const std::atomic<bool>&) {});
        ASSERT_GT (everywhere.port(), 0);
        state.setProperty (ids::HTTP_PORT, everywhere.port(), nullptr);
        TcpIp tcpIp ("HLV", state);

        EXPECT_EQ (tcpIp.isReachable ("127.0.0.1"), TcpIp::reachable) << "the listener is there";
        EXPECT_EQ (tcpIp.isReachable ("0.0.0.0"), TcpIp::notReachable);
        EXPECT_EQ (tcpIp.httpGetStatus ("/dinfo", "0.0.0.0"), TcpIp::connectFailed);

        // With DEVICE_IP cleared, an empty address leaves nothing to probe.
        state.setProperty (ids::DEVICE_IP, "", nullptr);
        EXPECT_EQ (tcpIp.isReachable (""), TcpIp::notReachable) << "no bound unit, nothing to probe";
    }

    //==========================================================================
    TEST_F (TcpIpTest, ProbesAnswerReachableRefusedAndSilentDifferently)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        TcpIp tcpIp ("HLV", state);

        EXPECT_EQ (tcpIp.isReachable (unitA), TcpIp::reachable);

        auto start = SteadyClock::now();
        // A refused probe must return within a second.
        EXPECT_EQ (tcpIp.isReachable (nobody), TcpIp::notReachable);
        EXPECT_LT (msSince (start), 1000) << "refused at once";

        // Against this peer the probe costs its full probeTimeoutMs, within 100 ms below and 3 s
        // above.
        UnitTestSupport::SilentPeer silent (unitB, httpPort);
        ASSERT_TRUE (silent.ready());

        start = SteadyClock::now();
        EXPECT_EQ (tcpIp.isReachable (unitB), TcpIp::notReachable);
        const auto elapsed = msSince (start);
        EXPECT_GE (elapsed, TcpIp::probeTimeoutMs - 100) << "a silent address costs the probe's time-out";
        EXPECT_LT (elapsed, TcpIp::probeTimeoutMs + 3000);
    }

    TEST_F (TcpIpTest, EmptyAddressProbesTheBoundUnitAsTheTreeHoldsIt)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        TcpIp tcpIp ("HLV", state);

        // An empty address means the DEVICE_IP in the tree. The probe runs off the message thread
        // with a 10 s limit, and -99 stays if it never completes.
        state.setProperty (ids::DEVICE_IP, juce::String (unitA), nullptr);
        int fromPoolThread = -99;
        ASSERT_TRUE (TestSupport::runOffMessageThread ([&] { fromPoolThread = tcpIp.isReachable (""); }, 10000));
        EXPECT_EQ (fromPoolThread, TcpIp::reachable);

        state.setProperty (ids::DEVICE_IP, juce::String (nobody), nullptr);
        EXPECT_EQ (tcpIp.isReachable (""), TcpIp::notReachable);

        // A preset load replaces the whole tree: the probe follows the new root.
        auto replacement = UnitTestSupport::makeStateRoot (httpPort);
        replacement.setProperty (ids::DEVICE_IP, juce::String (unitA), nullptr);
        // Assigning a new root to state: the next probe must take DEVICE_IP from it, not from the
        // old tree.
        state = replacement;
        EXPECT_EQ (tcpIp.isReachable (""), TcpIp::reachable);
    }

    TEST_F (TcpIpTest, HttpPortIsReadOnceAtCreation)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        TcpIp tcpIp ("HLV", state);

        // Changing HTTP_PORT after construction does not affect this instance. An instance built
        // afterwards reads the new port, where nothing listens.
        state.setProperty (ids::HTTP_PORT, httpPort + 1, nullptr);
        EXPECT_EQ (tcpIp.getHttpPort(), httpPort);
        EXPECT_EQ (tcpIp.isReachable (unitA), TcpIp::reachable);

        TcpIp otherPort ("HLV", state);
        EXPECT_EQ (otherPort.isReachable (unitA), TcpIp::notReachable) << "nothing listens on the other port";

        juce::ValueTree noPort ("HLV");
        // With no HTTP_PORT property the port is 80.
        EXPECT_EQ (TcpIp ("HLV", noPort).getHttpPort(), 80);
    }

    TEST_F (TcpIpTest, AbortCutsASilentProbeAndRequestShort)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        TcpIp tcpIp ("HLV", state);
        UnitTestSupport::SilentPeer silent (unitB, httpPort);
        ASSERT_TRUE (silent.ready());
        ASSERT_TRUE (sim.run ("fault " + unitA + " silent"));

        // Starts a probe to the silent peer and a request to the silent unit on separate threads.
        // It then waits until the sim reports the request being held, so the abort hits both while
        // they wait.
        auto probe = std::async (std::launch::async, [&] { return tcpIp.isReachable (unitB); });
        auto request = std::async (std::launch::async, [&] { return tcpIp.httpGetStatus ("/dinfo", unitA); });
        ASSERT_TRUE (sim.waitForEvent (eventIs ("http_silent", unitA), 3000).has_value());

        const auto start = SteadyClock::now();
        // Both calls must return within a second of the abort: the probe as notReachable and the
        // request as requestAborted.
        tcpIp.abortRequests();

        EXPECT_EQ (probe.get(), TcpIp::notReachable);
        EXPECT_EQ (request.get(), TcpIp::requestAborted);
        EXPECT_LT (msSince (start), 1000);
        EXPECT_EQ (tcpIp.isReachable (unitA), TcpIp::notReachable) << "and nothing starts afterwards";
    }

    //==========================================================================
    TEST_F (TcpIpTest, PeerThatNeverStopsSendingIsCutAtTheSizeLimit)
    {
        // Sends 16 KiB chunks until stop is set or 30 s pass, and ends serve when a send fails.
        ScriptedPeer flood (unitA, [] (const Platform::SocketHandle& connection, const std::atomic<bool>& stop)
        {
            const std::string chunk (16 * 1024, 'A');
            const auto start = SteadyClock::now();

            while (! stop && msSince (start) < 30000)
                if (! Platform::sendAll (connection, chunk.data(), chunk.size(), 1000, &stop).ok())
                    return;
        });
        ASSERT_GT (flood.port(), 0);
        state.setProperty (ids::HTTP_PORT, flood.port(), nullptr);
        TcpIp tcpIp ("HLV", state);

        const auto start = SteadyClock::now();
        const auto reply = tcpIp.request ("/dinfo", unitA);

        EXPECT_TRUE (reply.received());
        // The reply is cut at exactly replySizeLimit characters, and the call returns before the
        // reply time limit.
        EXPECT_EQ (reply.text.length(), TcpIp::replySizeLimit);
        EXPECT_LT (msSince (start), TcpIp::replyTimeLimitMs);
    }

    TEST_F (TcpIpTest, PeerThatTricklesForeverIsCutAtTheTimeLimit)
    {
        // Sends one byte every 200 ms. The test expects the read time-out never to fire between
        // these bytes, so only replyTimeLimitMs can end the reply.
        ScriptedPeer trickle (unitA, [] (const Platform::SocketHandle& connection, const std::atomic<bool>& stop)
        {
            const auto start = SteadyClock::now();

            while (! stop && msSince (start) < 30000)
            {
                if (! Platform::sendAll (connection, "B", 1, 1000, &stop).ok())
                    return;

                std::this_thread::sleep_for (std::chrono::milliseconds (200));
            }
        });
        ASSERT_GT (trickle.port(), 0);
        state.setProperty (ids::HTTP_PORT, trickle.port(), nullptr);
        TcpIp tcpIp ("HLV", state);

        const auto start = SteadyClock::now();
        const auto reply = tcpIp.request ("/dinfo", unitA);
        const auto elapsed = msSince (start);

        EXPECT_TRUE (reply.received());
        // Only 'B' bytes arrive, more than ten of them, so bytes kept coming until the limit.
        EXPECT_TRUE (reply.text.containsOnly ("B"));
        EXPECT_GT (reply.text.length(), 10);
        EXPECT_GE (elapsed, TcpIp::replyTimeLimitMs - 100);
        EXPECT_LT (elapsed, TcpIp::replyTimeLimitMs + 3000);
    }

    TEST_F (TcpIpTest, OverlappingRequestsEachGetTheirOwnReply)
    {
        // Each baseline reply contains its own unit's serial, so a reply handed to the wrong
        // request would not match.
        ASSERT_TRUE (startUnits (2)) << sim.error();
        TcpIp tcpIp ("HLV", state);
        const auto replyA = tcpIp.request ("/dinfo", unitA).text;
        const auto replyB = tcpIp.request ("/dinfo", unitB).text;
        ASSERT_TRUE (replyA.contains (serialA) && replyB.contains (serialB));

        // Unit A answers slowly, so that its replies overlap with B's.
        ASSERT_TRUE (sim.run ("fault " + unitA + " slow 64 20"));

        constexpr int threads = 8;
        constexpr int requestsPerThread = 6;
        std::atomic<int> wrong { 0 }, done { 0 };
        std::vector<std::thread> workers;

        for (int t = 0; t < threads; ++t)
        {
            workers.emplace_back ([&, t]
            {
                for (int i = 0; i < requestsPerThread; ++i)
                {
                    // Alternates between A and B by thread and by request, so both units have
                    // requests in flight at once.
                    const bool askA = (t + i) % 2 == 0;
                    const auto reply = tcpIp.request ("/dinfo", askA ? unitA : unitB);

                    // A reply counts as wrong if it was not received or does not match its unit's
                    // baseline exactly.
                    if (! reply.received() || reply.text != (askA ? replyA : replyB))
                        ++wrong;

                    ++done;
                }
            });
        }

        for (auto& worker : workers)
            worker.join();

        EXPECT_EQ (done.load(), threads * requestsPerThread);
        EXPECT_EQ (wrong.load(), 0);
    }

    //==========================================================================
    TEST_F (TcpIpTest, SlaveConnectedIpFollowsTheBoundAddress)
    {
        TcpIp tcpIp ("HLV", state);

        // No units are needed: only the tree is checked.
        tcpIp.setIp ("10.1.2.3");
        EXPECT_EQ (state[ids::SLAVE_CONNECTED_IP].toString(), "10.1.2.3") << "at once on the message thread";

        // Changing DEVICE_IP at the root copies it to SLAVE_CONNECTED_IP.
        state.setProperty (ids::DEVICE_IP, "10.1.2.4", nullptr);
        EXPECT_EQ (state[ids::SLAVE_CONNECTED_IP].toString(), "10.1.2.4");

        tcpIp.setIp ("10.9.9.9");
        // Setting DEVICE_IP on an entry under the root also triggers a copy, but of the root's
        // DEVICE_IP. SLAVE_CONNECTED_IP therefore returns to the root's value rather than the
        // entry's or the one from setIp.
        juce::ValueTree list ("DEVICE_IP_LIST"), entry ("DEVICE_IP");
        list.appendChild (entry, nullptr);
        state.appendChild (list, nullptr);
        entry.setProperty (ids::DEVICE_IP, "10.7.7.7", nullptr);
        EXPECT_EQ (state[ids::SLAVE_CONNECTED_IP].toString(), "10.1.2.4") << "a list entry copies the root's address again";

        // After a replacement of the tree the new root is followed.
        auto replacement = UnitTestSupport::makeStateRoot (httpPort);
        // state and replacement refer to the same tree, so the write through state shows in
        // replacement.
        state = replacement;
        state.setProperty (ids::DEVICE_IP, "10.1.2.5", nullptr);
        EXPECT_EQ (replacement[ids::SLAVE_CONNECTED_IP].toString(), "10.1.2.5");
    }

    // Records every change of one root property and whether it happened on
    // the message thread.
    struct PropertyRecorder final : juce::ValueTree::Listener
    {
        // Holds a reference to the tree, so the tree must outlive the recorder. The destructor
        // removes the listener.
        PropertyRecorder (juce::ValueTree& treeToWatch, juce::Identifier propertyToWatch)
            : tree (treeToWatch), property (propertyToWatch)
        {
            tree.addListener (this);
        }

        ~PropertyRecorder() override { tree.removeListener (this); }

        void valueTreePropertyChanged (juce::ValueTree& changed, const juce::Identifier& changedProperty) override
        {
            // Changes to any other property are ignored.
            if (changedProperty != property)
                return;

            values.add (changed[property].toString());
            // Becomes false for good once any change arrives off the message thread.
            allOnMessageThread = allOnMessageThread && juce::MessageManager::existsAndIsCurrentThread();
        }

        juce::ValueTree& tree;
        const juce::Identifier property;
        juce::StringArray values;   // written on whatever thread changes the tree
        std::atomic<bool> allOnMessageThread { true };
    };

    TEST_F (TcpIpTest, SetIpOffTheMessageThreadArrivesThereInOrder)
    {
        TcpIp tcpIp ("HLV", state);
        PropertyRecorder recorder (state, ids::SLAVE_CONNECTED_IP);

        std::thread worker ([&]
        {
            tcpIp.setIp ("10.0.0.1");
            tcpIp.setIp ("10.0.0.2");
            tcpIp.setIp ("10.0.0.3");
        });
        worker.join();

        // The worker's setIp calls reach the tree through the message loop. The test pumps it
        // until three values arrive, then 50 ms more so any extra change would also show.
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return recorder.values.size() == 3; }, 2000));
        TestSupport::pumpFor (50);

        // The values must arrive in the order of the setIp calls.
        EXPECT_EQ (recorder.values, juce::StringArray ("10.0.0.1", "10.0.0.2", "10.0.0.3"));
        EXPECT_TRUE (recorder.allOnMessageThread.load()) << "the tree is written on the message thread only";
    }
} // namespace
