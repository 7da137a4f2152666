/*
 * Checks the simulated unit's fault modes and exits from outside, through PlainClient sockets
 * only. Each FaultCase row starts the unit and records its normal /dinfo reply. The row's fault is
 * then set with a "fault <unit> ..." command and its check runs on a FaultContext. The fault is
 * cleared last, and the reply must again equal the recorded one. ExitCase rows make the unit exit
 * by command, signal, closed input or lifetime while a client is held on a silent connection. They
 * then check the exit code, the last event and that the HTTP port refuses. A final test expects a
 * second unit on a taken address to fail to start.
 */
#include "SimulatedUnitFixture.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <ostream>

namespace
{
    using TestSupport::eventIs;
    using TestSupport::SimulatedUnit;

    // What a fault check may look at.
    struct FaultContext
    {
        SimulatedUnit& sim;
        std::string unit;
        std::string client;
        std::string serial;
        // The test requires at least 200 bytes here, so a shorter reply under a fault shows
        // truncation.
        std::string normalReply;   // the unit's /dinfo reply before the fault
    };

    struct FaultCase
    {
        const char* name;
        // For example, "500 path=/info" gives the command "fault <unit> 500 path=/info".
        const char* fault;         // the arguments after "fault <unit> "
        std::function<void (FaultContext&)> check;
    };

    constexpr int httpPort = SimulatedUnitTest::httpPort;

    PlainClient::HttpExchange identity (FaultContext& c, int silenceMs = 1500)
    {
        return PlainClient::get (c.unit, httpPort, "/dinfo", silenceMs);
    }

    // An identity request that gives up after totalMs, for replies that never end.
    PlainClient::HttpExchange identityFor (FaultContext& c, int totalMs, int silenceMs = 1500)
    {
        // With totalMs 1200 and the default 1500 ms silence, a reply that keeps trickling is cut
        // at 1200 ms, and endedByTimeLimit is set.
        return PlainClient::exchange (c.unit, httpPort, PlainClient::productRequest ("/dinfo", c.unit), silenceMs, {},
                                      1000, totalMs);
    }

    // A raw reply's head (through the blank line that ends it) and body.
    std::pair<std::string, std::string> headAndBody (const std::string& reply)
    {
        // Without a blank line, the whole reply is head and the body is empty. For example,
        // "HTTP/1.1 200 OK\r\n\r\nabc" splits after the four line-end bytes, leaving "abc" as the
        // body.
        const auto end = reply.find ("\r\n\r\n");
        return end == std::string::npos ? std::make_pair (reply, std::string())
                                        : std::make_pair (reply.substr (0, end + 4), reply.substr (end + 4));
    }

    long contentLengthOf (const std::string& head)
    {
        const std::string name = "\r\nContent-Length: ";
        const auto at = head.find (name);
        // The header must follow a line end and match this case exactly. The result is -1 when it
        // is absent, otherwise the leading digits as strtol reads them.
        return at == std::string::npos ? -1 : std::strtol (head.c_str() + at + name.size(), nullptr, 10);
    }

    // The unit has ended the connection the client gave up on.
    bool unitClosedItsConnection (FaultContext& c)
    {
        return c.sim.waitForEvent (eventIs ("http_closed", c.unit), 3000).has_value();
    }

    const FaultCase faultCases[] = {
        { "Refuse", "refuse", [] (FaultContext& c)
          {
              EXPECT_EQ (PlainClient::connectResult (c.unit, httpPort), ECONNREFUSED);
          } },

        { "NoAccept", "no-accept", [] (FaultContext& c)
          {
              // Equal accept counts before and after show the unit never took the connection.
              const auto acceptedBefore = c.sim.events (eventIs ("http_accept", c.unit)).size();
              const auto reply = identity (c, 700);
              EXPECT_TRUE (reply.connected) << "the kernel still completes the connection";
              EXPECT_TRUE (reply.bytes.empty());
              EXPECT_TRUE (reply.endedBySilence);
              EXPECT_EQ (c.sim.events (eventIs ("http_accept", c.unit)).size(), acceptedBefore);
          } },

        { "Silent", "silent", [] (FaultContext& c)
          {
              // The 700 ms silence limit ends the read while the unit holds the request
              // unanswered. The unit logs both the request and the silence.
              const auto reply = identity (c, 700);
              EXPECT_TRUE (reply.connected);
              EXPECT_TRUE (reply.bytes.empty());
              EXPECT_TRUE (reply.endedBySilence) << "the unit must hold the connection open";
              EXPECT_TRUE (c.sim.waitForEvent (eventIs ("http_request", c.unit), 2000).has_value());
              EXPECT_TRUE (c.sim.waitForEvent (eventIs ("http_silent", c.unit), 2000).has_value());
          } },

        { "NotFound", "404", [] (FaultContext& c)
          {
              const auto reply = identity (c);
              // rfind at position 0 tests that the reply starts with this status line.
              EXPECT_EQ (reply.bytes.rfind ("HTTP/1.1 404", 0), 0u) << reply.bytes;
              EXPECT_NE (reply.bytes.find ("Error 404"), std::string::npos);
              EXPECT_EQ (reply.endError, 0);
          } },

        { "ServerError", "500", [] (FaultContext& c)
          {
              const auto reply = PlainClient::get (c.unit, httpPort, "/info");
              EXPECT_EQ (reply.bytes.rfind ("HTTP/1.1 500", 0), 0u) << reply.bytes;
          } },

        { "ServerErrorOnOnePage", "500 path=/info", [] (FaultContext& c)
          {
              // path=/info limits the fault to that page, so /dinfo stays normal.
              EXPECT_EQ (PlainClient::get (c.unit, httpPort, "/info").bytes.rfind ("HTTP/1.1 500", 0), 0u);
              EXPECT_EQ (identity (c).bytes, c.normalReply);
          } },

        { "ShortPage", "short", [] (FaultContext& c)
          {
              const auto reply = identity (c);
              // The reply is a prefix of the normal one, under 200 bytes, and ends with a clean
              // close rather than a reset.
              EXPECT_LT (reply.bytes.size(), 200u);
              EXPECT_EQ (reply.bytes, c.normalReply.substr (0, reply.bytes.size()));
              EXPECT_EQ (reply.endError, 0);
          } },

        { "ShortPageOf199", "short 199", [] (FaultContext& c)
          {
              EXPECT_EQ (identity (c).bytes, c.normalReply.substr (0, 199));
          } },

        { "SlowSegments", "slow 40 100", [] (FaultContext& c)
          {
              const auto reply = identity (c);
              EXPECT_EQ (reply.bytes, c.normalReply) << "a slow reply still arrives whole";
              EXPECT_GT (reply.reads, 1);

              // The unit waits between segments, so this lower bound holds on any machine.
              const auto gaps = (c.normalReply.size() + 39) / 40 - 1;
              // For example, a 250-byte reply sent 40 bytes at a time is 7 segments with 6 gaps,
              // so at least 600 ms.
              EXPECT_GE (reply.elapsed, std::chrono::milliseconds (100) * gaps);
          } },

        { "ResetMidReply", "reset 40", [] (FaultContext& c)
          {
              const auto reply = identity (c);
              // The first 40 bytes arrive, and then reading ends with ECONNRESET instead of a
              // clean close.
              EXPECT_EQ (reply.bytes, c.normalReply.substr (0, 40));
              EXPECT_EQ (reply.endError, ECONNRESET);
          } },

        { "EndlessHeadTrickles", "endless-head 32 50", [] (FaultContext& c)
          {
              // The head never ends and must hold neither "404" nor "port". Once the client stops,
              // the unit must log http_closed within 3000 ms.
              const auto reply = identityFor (c, 1200);
              EXPECT_TRUE (reply.endedByTimeLimit) << "header lines keep coming";
              EXPECT_EQ (reply.bytes.rfind ("HTTP/1.1 200 OK\r\nX-Filler: ", 0), 0u) << reply.bytes.substr (0, 80);
              EXPECT_EQ (reply.bytes.find ("\r\n\r\n"), std::string::npos) << "the head never ends";
              EXPECT_EQ (reply.bytes.find ("404"), std::string::npos);
              EXPECT_EQ (reply.bytes.find ("port"), std::string::npos);
              EXPECT_GT (reply.reads, 5);
              EXPECT_TRUE (unitClosedItsConnection (c)) << "the unit lets go once the client has";
          } },

        { "EndlessHeadHeldOpen", "endless-head 32 0", [] (FaultContext& c)
          {
              // With 0 as the second argument, only the status line comes, so 700 ms of silence
              // ends the read well before 5000 ms.
              const auto reply = identityFor (c, 5000, 700);
              EXPECT_TRUE (reply.endedBySilence) << "the connection stays open";
              EXPECT_EQ (reply.bytes, "HTTP/1.1 200 OK\r\n");
          } },

        { "EndlessBodyTrickles", "endless-body 16 50", [] (FaultContext& c)
          {
              const auto reply = identityFor (c, 1200);
              EXPECT_TRUE (reply.endedByTimeLimit);

              // The head promises more body than arrives. The normal body comes first, then
              // filler, until the client gives up.
              const auto [head, body] = headAndBody (reply.bytes);
              const auto [normalHead, normalBody] = headAndBody (c.normalReply);
              EXPECT_EQ (head.rfind ("HTTP/1.1 200 OK\r\n", 0), 0u);
              EXPECT_GT (contentLengthOf (head), (long) body.size()) << "the body promised never arrives whole";
              EXPECT_EQ (head.find ("404"), std::string::npos);
              EXPECT_EQ (body.rfind (normalBody, 0), 0u) << "the page itself comes first";
              EXPECT_GT (body.size(), normalBody.size()) << "then filler";
              EXPECT_TRUE (unitClosedItsConnection (c));
          } },

        { "EndlessBodyHeldOpen", "endless-body 16 0", [] (FaultContext& c)
          {
              // The connection is held after the normal body, so the Content-Length still exceeds
              // what arrived.
              const auto reply = identityFor (c, 5000, 700);
              EXPECT_TRUE (reply.endedBySilence);

              const auto [head, body] = headAndBody (reply.bytes);
              EXPECT_EQ (body, headAndBody (c.normalReply).second);
              EXPECT_GT (contentLengthOf (head), (long) body.size());
          } },

        { "Mixed404InAHeader", "mixed-404 header", [] (FaultContext& c)
          {
              // Each mixed-404 variant puts "404" into an otherwise successful reply, here as an
              // extra header, while the body stays normal.
              const auto [head, body] = headAndBody (identity (c).bytes);
              EXPECT_EQ (head.rfind ("HTTP/1.1 200 OK\r\nX-Error: Error 404\r\n", 0), 0u) << head;
              EXPECT_EQ (body, headAndBody (c.normalReply).second);
          } },

        { "Mixed404InTheReasonPhrase", "mixed-404 reason", [] (FaultContext& c)
          {
              const auto [head, body] = headAndBody (identity (c).bytes);
              EXPECT_EQ (head.rfind ("HTTP/1.1 200 OK, no Error 404\r\n", 0), 0u) << head;
              EXPECT_EQ (body, headAndBody (c.normalReply).second);
          } },

        { "Mixed404AsTheLength", "mixed-404 length", [] (FaultContext& c)
          {
              const auto [head, body] = headAndBody (identity (c).bytes);
              EXPECT_EQ (head.rfind ("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
              // The normal body is padded to exactly 404 bytes, and that length is announced.
              EXPECT_EQ (contentLengthOf (head), 404);
              EXPECT_EQ (body.size(), 404u);
              EXPECT_EQ (body.rfind (headAndBody (c.normalReply).second, 0), 0u);
          } },

        { "Mixed404AsTheStatus", "mixed-404 status", [] (FaultContext& c)
          {
              const auto [head, body] = headAndBody (identity (c).bytes);
              // Only the status is 404. The body is the normal page, with no "404" in it.
              EXPECT_EQ (head.rfind ("HTTP/1.1 404 Not Found\r\n", 0), 0u) << head;
              EXPECT_EQ (body, headAndBody (c.normalReply).second) << "the normal page under a 404 status";
              EXPECT_EQ (body.find ("404"), std::string::npos);
          } },

        { "Mixed404OnOnePage", "mixed-404 status path=/info", [] (FaultContext& c)
          {
              EXPECT_EQ (PlainClient::get (c.unit, httpPort, "/info").bytes.rfind ("HTTP/1.1 404", 0), 0u);
              EXPECT_EQ (identity (c).bytes, c.normalReply);
          } },

        { "PortBeyondTheRange", "big-port", [] (FaultContext& c)
          {
              // The page announces a port past 65535, yet the serial must still read correctly.
              EXPECT_EQ (portAsTheProductReadsIt (PlainClient::get (c.unit, httpPort, "/info").bytes), 65536);

              const auto page = identity (c).bytes;
              EXPECT_NE (page.find ("PORT: \"65536\""), std::string::npos) << page;
              EXPECT_EQ (serialAsTheProductReadsIt (page), c.serial);

              PlainClient::UdpSocket socket;
              ASSERT_TRUE (socket.bind (c.client, 0));
              // A datagram to port 4029 must be answered with the serial and the out-of-range
              // port.
              ASSERT_TRUE (socket.sendTo ("Ciao Mac ist hier", c.unit, 4029));
              const auto discovery = socket.receive (2000);
              ASSERT_TRUE (discovery.has_value());
              EXPECT_EQ (discovery->bytes, "HLV:SN" + c.serial + " PORT 65536");

              // What the unit names is not where it streams.
              PlainClient::UdpSocket stream;
              ASSERT_TRUE (stream.bind (c.client, SimulatedUnitTest::streamPort));
              // Whatever port is announced, the datagram must still reach the usual streamPort.
              ASSERT_TRUE (c.sim.run ("datagram " + c.unit));
              EXPECT_TRUE (stream.receiveFrom (c.unit, 2000).has_value());
          } },

        { "SixDigitPort", "big-port 100000", [] (FaultContext& c)
          {
              const auto info = PlainClient::get (c.unit, httpPort, "/info").bytes;
              EXPECT_NE (info.find ("{\"port\": 100000,"), std::string::npos) << info;
          } },

        { "DiscoveryAnsweredAThousandTimes", "discovery-echo 1000 1", [] (FaultContext& c)
          {
              PlainClient::UdpSocket socket;
              ASSERT_TRUE (socket.bind (c.client, 0));
              const auto asked = PlainClient::Clock::now();
              ASSERT_TRUE (socket.sendTo ("Ciao Mac ist hier", c.unit, 4029));

              int replies = 0;
              bool allAlike = true;

              // Up to 2000 reads of at most 1000 ms each. Any reply beyond 1000 would be counted,
              // and the first second of quiet ends the loop.
              for (int i = 0; i < 2000; ++i)
              {
                  const auto reply = socket.receive (1000);

                  if (! reply.has_value())
                      break;

                  ++replies;
                  // Without the big-port fault, the reply carries no port part. Every copy must
                  // match and come from the unit.
                  allAlike = allAlike && reply->bytes == "HLV:SN" + c.serial && reply->fromAddress == c.unit;
              }

              EXPECT_EQ (replies, 1000);
              EXPECT_TRUE (allAlike);
              EXPECT_GE (PlainClient::Clock::now() - asked, std::chrono::milliseconds (999)) << "1 ms between echoes";
              // Only the first answer is logged as discovery_reply; the other 999 are
              // discovery_echo.
              EXPECT_TRUE (c.sim.waitForCount (eventIs ("discovery_echo", c.unit), 999, 2000));
              EXPECT_EQ (c.sim.events (eventIs ("discovery_reply", c.unit)).size(), 1u);
          } },

        { "WrongSerial", "wrong-serial", [] (FaultContext& c)
          {
              const auto reply = identity (c);
              // The false serial must have the true one's length and must not be "Error". The true
              // serial must appear nowhere in the full-size page, and discovery answers with the
              // same false serial.
              const auto reported = serialAsTheProductReadsIt (reply.bytes);
              EXPECT_NE (reported, "Error");
              EXPECT_NE (reported, c.serial);
              EXPECT_EQ (reported.size(), c.serial.size());
              EXPECT_EQ (reply.bytes.find (c.serial), std::string::npos);
              EXPECT_GE (reply.bytes.size(), 200u);

              PlainClient::UdpSocket socket;
              ASSERT_TRUE (socket.bind (c.client, 0));
              ASSERT_TRUE (socket.sendTo ("Ciao Mac ist hier", c.unit, 4029));
              const auto discovery = socket.receive (2000);
              ASSERT_TRUE (discovery.has_value());
              EXPECT_EQ (discovery->bytes, "HLV:SN" + reported);
          } },

        { "GivenWrongSerial", "wrong-serial 0000000042", [] (FaultContext& c)
          {
              // A serial given with the fault replaces the generated one.
              EXPECT_EQ (serialAsTheProductReadsIt (identity (c).bytes), "0000000042");
          } },

        { "NoStream", "no-stream", [] (FaultContext& c)
          {
              PlainClient::UdpSocket stream;
              ASSERT_TRUE (stream.bind (c.client, SimulatedUnitTest::streamPort));
              // Streaming is on, but no-stream blocks it for 500 ms. Clearing just no-stream lets
              // datagrams through.
              ASSERT_TRUE (c.sim.run ("rate " + c.unit + " 50"));
              ASSERT_TRUE (c.sim.run ("stream " + c.unit + " on"));
              EXPECT_FALSE (stream.receiveFrom (c.unit, 500).has_value());

              ASSERT_TRUE (c.sim.run ("fault " + c.unit + " clear no-stream"));
              EXPECT_TRUE (stream.receiveFrom (c.unit, 2000).has_value());
          } },
    };

    // gtest prints each parameter with this, so failures show the fault arguments.
    void PrintTo (const FaultCase& faultCase, std::ostream* out) { *out << faultCase.fault; }

    class SimulatedUnitFaultTest : public SimulatedUnitTest,
                                   public ::testing::WithParamInterface<FaultCase>
    {
    };

    TEST_P (SimulatedUnitFaultTest, IsObservableFromAPlainClientAndClears)
    {
        ASSERT_TRUE (startUnits()) << sim.error();

        FaultContext context { sim, unitA, client, serialA, normalIdentityReply() };
        ASSERT_GE (context.normalReply.size(), 200u);

        // command returns ok and text, so a rejected fault line shows the unit's answer.
        const auto set = sim.command ("fault " + unitA + " " + GetParam().fault);
        ASSERT_TRUE (set.ok) << set.text;

        GetParam().check (context);

        // A bare clear removes any fault still set, unlike "clear no-stream".
        ASSERT_TRUE (sim.run ("fault " + unitA + " clear"));
        EXPECT_EQ (normalIdentityReply(), context.normalReply) << "clearing the fault restores the unit";
    }

    INSTANTIATE_TEST_SUITE_P (Modes, SimulatedUnitFaultTest, ::testing::ValuesIn (faultCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    struct ExitCase
    {
        const char* name;
        const char* reason;            // as logged in the "exit" event
        // Passed to startUnits and also used to size the exit wait: 120 gives 125000 ms, and 2
        // gives 7000 ms. The lifetime case triggers nothing and relies on that limit.
        int lifetimeSeconds;
        std::function<void (SimulatedUnit&)> trigger;
    };

    const ExitCase exitCases[] = {
        { "QuitCommand", "quit", 120, [] (SimulatedUnit& s) { EXPECT_TRUE (s.run ("quit")); } },
        { "Sigterm", "SIGTERM", 120, [] (SimulatedUnit& s) { EXPECT_TRUE (s.sendSignal (SIGTERM)); } },
        { "Sigint", "SIGINT", 120, [] (SimulatedUnit& s) { EXPECT_TRUE (s.sendSignal (SIGINT)); } },
        { "StdinClosed", "stdin closed", 120, [] (SimulatedUnit& s) { s.closeInput(); } },
        { "MaximumLifetime", "lifetime", 2, [] (SimulatedUnit&) {} },
    };

    void PrintTo (const ExitCase& exitCase, std::ostream* out) { *out << exitCase.name; }

    class SimulatedUnitExitTest : public SimulatedUnitTest,
                                  public ::testing::WithParamInterface<ExitCase>
    {
    };

    TEST_P (SimulatedUnitExitTest, ExitsCleanlyAndReleasesItsSockets)
    {
        ASSERT_TRUE (startUnits (1, "stream=on,announce=on", {}, GetParam().lifetimeSeconds)) << sim.error();

        // A client the unit holds in silence must not keep it alive.
        ASSERT_TRUE (sim.run ("fault " + unitA + " silent"));
        // The held GET runs on another thread with a 20000 ms silence limit. The http_silent event
        // shows the unit is holding it before the trigger.
        auto held = std::async (std::launch::async, [this] { return PlainClient::get (unitA, httpPort, "/dinfo", 20000); });
        ASSERT_TRUE (sim.waitForEvent (eventIs ("http_silent", unitA), 2000).has_value());

        GetParam().trigger (sim);

        const auto code = sim.waitForExit (GetParam().lifetimeSeconds * 1000 + 5000);
        ASSERT_TRUE (code.has_value()) << "still running";
        EXPECT_EQ (*code, 0);

        const auto events = sim.events();
        ASSERT_FALSE (events.empty());
        // The last logged event must be the exit, and its reason must name the trigger.
        EXPECT_EQ (events.back().kind, "exit");
        EXPECT_EQ (events.back().text ("reason"), GetParam().reason);

        const auto reply = held.get();
        // A socket left open would end this read only after 20 s of silence.
        EXPECT_FALSE (reply.endedBySilence) << "the held connection must be closed at exit";
        // Refused, not timed out: nothing listens on the port any more.
        EXPECT_EQ (PlainClient::connectResult (unitA, httpPort), ECONNREFUSED);
    }

    INSTANTIATE_TEST_SUITE_P (Triggers, SimulatedUnitExitTest, ::testing::ValuesIn (exitCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    TEST (SimulatedUnitStart, FailsVisiblyWhenItsAddressIsTaken)
    {
        // Both starts use the same address and ports, so the second cannot bind.
        const auto address = SimulatedUnit::loopbackAddress (5);
        SimulatedUnit first, second;
        SimulatedUnit::Options options;
        options.units.push_back ({ address, "", SimulatedUnitTest::httpPort, SimulatedUnitTest::streamPort,
                                   "stream=off,announce=off" });

        ASSERT_TRUE (first.start (options)) << first.error();
        EXPECT_FALSE (second.start (options));
        // The failure must show both in the error text and as exit code 2.
        EXPECT_NE (second.error().find ("ready"), std::string::npos);
        EXPECT_EQ (second.waitForExit (2000), std::optional<int> (2));
    }
} // namespace
