/*
 * Checks, from outside, each behaviour a client product relies on in the simulated units:
 * discovery datagrams on the discovery port, the identity, info and knob pages over HTTP, the
 * state datagrams of the stream, and the periodic announcements. Each test starts units through
 * the fixture, acts on them with plain sockets or HTTP requests, and steers them with text
 * commands through `sim.run` or `sim.command`. It then checks both the bytes received and the JSON
 * events the simulator logs, found with `waitForEvent`, `waitForCount` or `events`. Helpers here
 * cut replies the way the product's receiver does, so a layout change that would break the product
 * fails a test. A last test checks that reserved ports lie below the ephemeral range and that this
 * process alone holds their file locks.
 */
#include "SimulatedUnitFixture.h"
#include "tests/support/PortReservation.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <map>
#include <set>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    using TestSupport::eventIs;
    using TestSupport::SimEvent;
    using TestSupport::SimJson;
    using TestSupport::SimulatedUnit;

    // Units answer only this exact datagram; a later test shows that the same text with one
    // trailing zero byte goes unanswered.
    constexpr const char* discoveryRequest = "Ciao Mac ist hier";

    // Test processes share loopback, so a broadcast of one reaches the
    // units of all; requests sent to this test's unit itself are these.
    SimulatedUnit::Predicate directDiscoveryRequest (const std::string& unit)
    {
        // The unit is captured by value because the predicate is returned and outlives the
        // argument it was made from.
        return [unit] (const SimEvent& event)
        {
            // Requiring this unit and no broadcast flag drops requests that other test processes
            // broadcast to all of loopback, so exact counts of requests stay reliable.
            return event.kind == "discovery_request" && event.unit == unit && ! event.flag ("broadcast");
        };
    }

    // The two parts the product's receiver cuts a state datagram into.
    struct SplitState
    {
        // Everything up to and including the first "]]", closed with a "}"; empty when that text
        // does not parse.
        std::optional<SimJson> knobs;
        // The text from four characters past the start of "]]," onward, reopened with a "{"; empty
        // when that text does not parse.
        std::optional<SimJson> comp;
    };

    // For `{"knobs":[[1,0,0,0,0]], "comp":3}`, i points at "]],"; the first part is
    // `{"knobs":[[1,0,0,0,0]]` plus "}", and skipping "]]," and exactly one blank leaves
    // `"comp":3}`, which becomes `{"comp":3}`. A datagram without "]]," gives two empty parts.
    SplitState splitAsTheReceiverDoes (const std::string& datagram)
    {
        // Only the first occurrence counts, as in the receiver, so a second "]]," later in the
        // text would move nothing.
        const auto i = datagram.find ("]],");

        if (i == std::string::npos)
            return {};

        // When nothing follows the blank, the comp part is a lone "{".
        return { SimJson::parse (datagram.substr (0, i + 2) + "}"),
                 SimJson::parse ("{" + (i + 4 < datagram.size() ? datagram.substr (i + 4) : std::string())) };
    }

    // Value and override flag of one control in a parsed knobs part.
    std::pair<double, double> control (const SimJson& knobs, std::size_t index)
    {
        // Each control is an array whose first entry is its value and whose fifth is its override
        // flag, reported as 0 or 1.
        const auto& element = knobs.find ("knobs")->items.at (index);
        return { element.items.at (0).number, element.items.at (4).number };
    }

    TEST_F (SimulatedUnitTest, DiscoveryRequestToTheUnitIsAnsweredFromItsAddressWithNameAndSerial)
    {
        // Defaults leave stream and announcements off, so the only traffic is what this test
        // causes.
        ASSERT_TRUE (startUnits()) << sim.error();

        PlainClient::UdpSocket socket;
        // Port 0 lets the kernel pick the source port; the unit has to reply to whatever port the
        // request came from.
        ASSERT_TRUE (socket.bind (client, 0));
        ASSERT_TRUE (socket.sendTo (discoveryRequest, unitA, 4029));

        const auto reply = socket.receive (2000);
        ASSERT_TRUE (reply.has_value());
        EXPECT_EQ (reply->bytes, "HLV:SN" + serialA);
        EXPECT_EQ (reply->fromAddress, unitA);
        // The reply has to come from the discovery port itself, not from some other socket of the
        // unit.
        EXPECT_EQ (reply->fromPort, 4029);

        // The product's cut: ten characters from the third after the colon.
        const auto colon = reply->bytes.find (':');
        // For "HLV:SN1234567890" the colon is at 3, so the cut starts at 6 and takes "1234567890";
        // serials must be exactly ten characters.
        EXPECT_EQ (reply->bytes.substr (colon + 3, 10), serialA);

        const auto request = sim.waitForEvent (directDiscoveryRequest (unitA), 2000);
        ASSERT_TRUE (request.has_value());
        EXPECT_EQ (request->text ("data"), discoveryRequest);
        // Peers are logged as "address:port", and rfind from position 0 is a prefix test, so any
        // source port is accepted.
        EXPECT_EQ (request->peer.rfind (client + ":", 0), 0u) << request->line;
        EXPECT_FALSE (request->flag ("broadcast"));
        EXPECT_TRUE (request->flag ("answered"));
        EXPECT_TRUE (sim.waitForEvent (eventIs ("discovery_reply", unitA), 2000).has_value());
    }

    TEST_F (SimulatedUnitTest, OtherDatagramsOnTheDiscoveryPortAreLoggedButNotAnswered)
    {
        ASSERT_TRUE (startUnits()) << sim.error();

        PlainClient::UdpSocket socket;
        ASSERT_TRUE (socket.bind (client, 0));
        // The explicit length keeps the trailing zero byte that a plain literal would drop.
        ASSERT_TRUE (socket.sendTo (std::string ("Ciao Mac ist hier\0", 18), unitA, 4029));
        ASSERT_TRUE (socket.sendTo ("hello", unitA, 4029));

        // Neither datagram may draw a reply within half a second.
        EXPECT_FALSE (socket.receive (500).has_value());

        // The events are read only after both are logged, so the snapshot taken next cannot miss
        // the second one.
        ASSERT_TRUE (sim.waitForCount (directDiscoveryRequest (unitA), 2, 2000));
        const auto requests = sim.events (directDiscoveryRequest (unitA));
        ASSERT_EQ (requests.size(), 2u);
        EXPECT_EQ (requests[0].text ("data"), std::string ("Ciao Mac ist hier\0", 18));
        EXPECT_FALSE (requests[0].flag ("answered"));
        EXPECT_EQ (requests[1].text ("data"), "hello");
        // Replies to this test's client address from any unit count, not only from unit A.
        const auto repliesToUs = sim.events ([this] (const SimEvent& event)
        {
            return event.kind == "discovery_reply" && event.peer.rfind (client + ":", 0) == 0;
        });
        EXPECT_TRUE (repliesToUs.empty());
    }

    TEST_F (SimulatedUnitTest, BroadcastDiscoveryIsAnsweredByEveryUnitOnTheNetwork)
    {
        ASSERT_TRUE (startUnits (2)) << sim.error();

        PlainClient::UdpSocket socket;
        ASSERT_TRUE (socket.bind (client, 0, false, true));
        // Sent to the loopback broadcast address, so both units hear it and must answer.
        ASSERT_TRUE (socket.sendTo (discoveryRequest, "127.255.255.255", 4029));

        // Units of other test processes on loopback may answer too.
        std::map<std::string, std::string> replies;
        // Replies are collected until both units have answered or three seconds pass; answers from
        // other addresses are skipped.
        const auto deadline = PlainClient::Clock::now() + std::chrono::seconds (3);

        while (replies.size() < 2 && PlainClient::Clock::now() < deadline)
            if (const auto reply = socket.receive (200))
                if (reply->fromAddress == unitA || reply->fromAddress == unitB)
                    replies[reply->fromAddress] = reply->bytes;

        // A unit that never answered leaves the map entry empty through operator[], so the
        // comparison fails instead of the test crashing.
        EXPECT_EQ (replies[unitA], "HLV:SN" + serialA);
        EXPECT_EQ (replies[unitB], "HLV:SN" + serialB);

        for (const auto& unit : { unitA, unitB })
        {
            // The lambda captures by reference, which holds because `waitForEvent` is called and
            // finished within this loop pass.
            const auto request = sim.waitForEvent ([&] (const SimEvent& event)
            {
                return event.kind == "discovery_request" && event.unit == unit
                    && event.peer.rfind (client + ":", 0) == 0;
            }, 2000);
            ASSERT_TRUE (request.has_value()) << unit;
            EXPECT_TRUE (request->flag ("broadcast"));
            EXPECT_EQ (request->text ("to"), "127.255.255.255");
        }
    }

    TEST_F (SimulatedUnitTest, IdentityPageCarriesNameAndSerialWhereTheProductLooks)
    {
        ASSERT_TRUE (startUnits()) << sim.error();

        const auto reply = PlainClient::get (unitA, httpPort, "/dinfo");
        ASSERT_TRUE (reply.connected);
        EXPECT_EQ (reply.endError, 0);
        // The reply must end with the unit closing the connection, not with the client timing out
        // on silence.
        EXPECT_FALSE (reply.endedBySilence) << "the unit must close after its reply";

        EXPECT_EQ (reply.bytes.rfind ("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_GE (reply.bytes.size(), 200u);
        EXPECT_NE (reply.bytes.find ("HLV"), std::string::npos);
        EXPECT_EQ (serialAsTheProductReadsIt (reply.bytes), serialA);
        // Searching from index 1 skips nothing that matters, since the reply starts with "HTTP"; a
        // "404" anywhere else, even inside a body, fails.
        EXPECT_EQ (reply.bytes.find ("404", 1), std::string::npos) << "any 404 fails the product's identity check";

        const auto request = sim.waitForEvent (eventIs ("http_request", unitA), 2000);
        ASSERT_TRUE (request.has_value());
        EXPECT_EQ (request->text ("line"), "GET /dinfo HTTP/1.1");
        // The logged data must be the request bytes exactly as the product sends them.
        EXPECT_EQ (request->text ("data"), PlainClient::productRequest ("/dinfo", unitA));
        EXPECT_EQ (request->text ("path"), "/dinfo");

        const auto answer = sim.waitForEvent (eventIs ("http_reply", unitA), 2000);
        ASSERT_TRUE (answer.has_value());
        EXPECT_EQ (answer->number ("status"), 200);
        EXPECT_EQ (answer->text ("data"), reply.bytes);
    }

    TEST_F (SimulatedUnitTest, InfoPageNamesTheStreamPortWhereTheProductLooks)
    {
        ASSERT_TRUE (startUnits()) << sim.error();

        // Ports of one to five digits check that the fixed five-character cut still reads the
        // right number; for `port": 9000,` the cut from seven past "port" is `9000,` and strtol
        // stops at the comma.
        for (const int port : { streamPort, 9000, 65535, 7 })
        {
            // The `port` command changes which stream port the info page reports.
            ASSERT_TRUE (sim.run ("port " + unitA + " " + std::to_string (port)));
            const auto reply = PlainClient::get (unitA, httpPort, "/info");

            EXPECT_EQ (portAsTheProductReadsIt (reply.bytes), port) << reply.bytes;
            EXPECT_EQ (reply.bytes.find ("HTTP/1.1 500"), std::string::npos);
        }
    }

    TEST_F (SimulatedUnitTest, KnobRequestIsRecordedAndChangesTheUnitsState)
    {
        ASSERT_TRUE (startUnits()) << sim.error();

        PlainClient::UdpSocket stream;
        // The stream port is bound before any datagram is asked for; a datagram sent earlier would
        // be lost.
        ASSERT_TRUE (stream.bind (client, streamPort));

        // The query holds index/value pairs: "1/127/3/63.5" sets control 1 to 127 and control 3 to
        // 63.5.
        const auto reply = PlainClient::get (unitA, httpPort, "/knob?1/127/3/63.5");
        EXPECT_EQ (reply.bytes.rfind ("HTTP/1.1 200", 0), 0u);

        const auto knob = sim.waitForEvent (eventIs ("knob", unitA), 2000);
        ASSERT_TRUE (knob.has_value());
        EXPECT_EQ (knob->text ("query"), "1/127/3/63.5");
        EXPECT_EQ (knob->fields.find ("pairs")->items.size(), 2u);
        // Values are logged as the text received, not reformatted as numbers.
        EXPECT_EQ (knob->fields.find ("pairs")->items[1].items[1].string, "63.5");
        EXPECT_EQ (knob->fields.find ("applied")->items.size(), 2u);
        EXPECT_FALSE (knob->flag ("malformed"));

        const auto request = sim.waitForEvent (eventIs ("http_request", unitA), 2000);
        ASSERT_TRUE (request.has_value());
        EXPECT_EQ (request->text ("line"), "GET /knob?1/127/3/63.5 HTTP/1.1");

        // With the stream off, this command sends exactly one state datagram on demand.
        ASSERT_TRUE (sim.run ("datagram " + unitA));
        const auto datagram = stream.receiveFrom (unitA, 2000);
        ASSERT_TRUE (datagram.has_value());

        const auto state = splitAsTheReceiverDoes (datagram->bytes);
        ASSERT_TRUE (state.knobs.has_value()) << datagram->bytes;
        EXPECT_EQ (control (*state.knobs, 1).first, 127.0);
        EXPECT_EQ (control (*state.knobs, 3).first, 63.5);
        // A control the request did not name keeps its starting value of 0.
        EXPECT_EQ (control (*state.knobs, 2).first, 0.0);
    }

    TEST_F (SimulatedUnitTest, KnobRequestLeavesControlsUnderFrontPanelOverrideAlone)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        ASSERT_TRUE (sim.run ("set " + unitA + " 2 40"));
        // Control 2 is held at 40 by the front panel before the request arrives.
        ASSERT_TRUE (sim.run ("override " + unitA + " 2 on"));

        // The request tries to set control 2 to 99 and control 4 to 5; only control 4 may change.
        PlainClient::get (unitA, httpPort, "/knob?2/99/4/5");

        const auto knob = sim.waitForEvent (eventIs ("knob", unitA), 2000);
        ASSERT_TRUE (knob.has_value());
        ASSERT_EQ (knob->fields.find ("applied")->items.size(), 1u);
        EXPECT_EQ (knob->fields.find ("applied")->items[0].number, 4);
        ASSERT_EQ (knob->fields.find ("ignored")->items.size(), 1u);
        EXPECT_EQ (knob->fields.find ("ignored")->items[0].number, 2);

        // `get` answers with the unit's state as JSON text, whose "values" array is indexed by
        // control number.
        const auto state = SimJson::parse (sim.command ("get " + unitA).text);
        ASSERT_TRUE (state.has_value());
        EXPECT_EQ (state->find ("values")->items[2].number, 40);
        EXPECT_EQ (state->find ("values")->items[4].number, 5);
    }

    TEST_F (SimulatedUnitTest, StateDatagramHasTheLayoutTheReceiverSplits)
    {
        ASSERT_TRUE (startUnits()) << sim.error();

        PlainClient::UdpSocket stream;
        ASSERT_TRUE (stream.bind (client, streamPort));

        ASSERT_TRUE (sim.run ("set " + unitA + " 0 1"));
        // Setting the last control, index 7, checks the far end of the array; index 8 is refused
        // elsewhere.
        ASSERT_TRUE (sim.run ("set " + unitA + " 7 128"));
        ASSERT_TRUE (sim.run ("override " + unitA + " 7 on"));
        ASSERT_TRUE (sim.run ("comp " + unitA + " 3"));
        ASSERT_TRUE (sim.run ("datagram " + unitA));

        const auto datagram = stream.receiveFrom (unitA, 2000);
        ASSERT_TRUE (datagram.has_value());
        const auto& text = datagram->bytes;

        const auto cut = text.find ("]],");
        ASSERT_NE (cut, std::string::npos);
        // Searching again from just past the first cut proves that the separator occurs only once.
        EXPECT_EQ (text.find ("]],", cut + 1), std::string::npos);
        EXPECT_EQ (text.substr (cut, 4), "]], ") << "one blank after the comma";

        const auto state = splitAsTheReceiverDoes (text);
        ASSERT_TRUE (state.knobs.has_value()) << text;
        ASSERT_TRUE (state.comp.has_value()) << text;

        const auto& knobs = state.knobs->find ("knobs")->items;
        // A unit has eight controls, each reported with five entries.
        ASSERT_EQ (knobs.size(), 8u);

        for (const auto& element : knobs)
            EXPECT_EQ (element.items.size(), 5u);

        EXPECT_EQ (control (*state.knobs, 0), std::make_pair (1.0, 0.0));
        EXPECT_EQ (control (*state.knobs, 7), std::make_pair (128.0, 1.0));
        EXPECT_EQ (state.comp->find ("comp")->number, 3);
    }

    TEST_F (SimulatedUnitTest, StreamFollowsItsSwitchRateAndScriptedChanges)
    {
        // Stream and announcements start off, so no datagram may arrive until the stream is
        // switched on.
        ASSERT_TRUE (startUnits (1, "stream=off,announce=off,rate=50")) << sim.error();

        PlainClient::UdpSocket stream;
        ASSERT_TRUE (stream.bind (client, streamPort));
        EXPECT_FALSE (stream.receiveFrom (unitA, 300).has_value()) << "stream=off sends nothing";

        ASSERT_TRUE (sim.run ("stream " + unitA + " on"));

        int received = 0;

        // Five datagrams must each arrive within two seconds once the stream is on.
        for (int i = 0; i < 5; ++i)
            received += stream.receiveFrom (unitA, 2000).has_value() ? 1 : 0;

        EXPECT_EQ (received, 5);

        ASSERT_TRUE (sim.run ("set " + unitA + " 5 200"));
        ASSERT_TRUE (sim.run ("override " + unitA + " 5 on"));

        bool changeSeen = false;

        // Datagrams already queued may carry the old state, so up to fifty are read until the
        // changed control appears.
        for (int i = 0; i < 50 && ! changeSeen; ++i)
        {
            const auto datagram = stream.receiveFrom (unitA, 2000);
            ASSERT_TRUE (datagram.has_value());
            const auto state = splitAsTheReceiverDoes (datagram->bytes);
            ASSERT_TRUE (state.knobs.has_value());
            changeSeen = control (*state.knobs, 5) == std::make_pair (200.0, 1.0);
        }

        EXPECT_TRUE (changeSeen);

        ASSERT_TRUE (sim.run ("stream " + unitA + " off"));
        // Datagrams sent before the stop took effect are discarded, so only a datagram sent later
        // can fail the check.
        stream.drain();
        EXPECT_FALSE (stream.receiveFrom (unitA, 500).has_value()) << "stopped stream still sends";

        const auto sent = sim.events (eventIs ("stream_sent", unitA));
        ASSERT_FALSE (sent.empty());
        // The last stream datagram went to the client address at the stream port given by `peer`.
        EXPECT_EQ (sent.back().peer, client + ":" + std::to_string (streamPort));
    }

    TEST_F (SimulatedUnitTest, AutoPeerStreamsToTheLatestWebClient)
    {
        TestSupport::SimulatedUnit::Options options;
        // With `peer=auto` the unit has no stream target until some client requests a page.
        options.units.push_back ({ unitA, serialA, httpPort, streamPort, "peer=auto,stream=off,announce=off" });
        ASSERT_TRUE (sim.start (options)) << sim.error();

        PlainClient::UdpSocket stream;
        ASSERT_TRUE (stream.bind (client, streamPort));

        // The request is made from the client address, which the unit then takes as its stream
        // peer at the stream port.
        PlainClient::get (unitA, httpPort, "/info", 1500, client);
        ASSERT_TRUE (sim.run ("datagram " + unitA));

        const auto datagram = stream.receiveFrom (unitA, 2000);
        ASSERT_TRUE (datagram.has_value());
        EXPECT_NE (datagram->bytes.find ("\"knobs\""), std::string::npos);
    }

    TEST_F (SimulatedUnitTest, RawDatagramsAndPayloadsGoOutByteForByte)
    {
        ASSERT_TRUE (startUnits (1, "stream=off,announce=off,rate=50")) << sim.error();

        PlainClient::UdpSocket stream;
        ASSERT_TRUE (stream.bind (client, streamPort));

        // The explicit length of 31 keeps the zero byte and the byte after it, and `quote` carries
        // both through the command line.
        const std::string withZero ("{\"knobs\":[[1,0,0,0]], \"comp\":\0\xff", 31);
        ASSERT_TRUE (sim.run ("datagram " + unitA + " " + SimulatedUnit::quote (withZero)));

        const auto once = stream.receiveFrom (unitA, 2000);
        ASSERT_TRUE (once.has_value());
        EXPECT_EQ (once->bytes, withZero);

        const auto logged = sim.waitForEvent (eventIs ("datagram_sent", unitA), 2000);
        ASSERT_TRUE (logged.has_value());
        EXPECT_EQ (logged->text ("data"), withZero);

        // The escaped quotes nest the JSON inside one quoted argument; the stream then sends this
        // text in place of the state.
        ASSERT_TRUE (sim.run ("payload " + unitA + " \"{\\\"knobs\\\":5, \\\"comp\\\":1}\""));
        ASSERT_TRUE (sim.run ("stream " + unitA + " on"));

        const auto streamed = stream.receiveFrom (unitA, 2000);
        ASSERT_TRUE (streamed.has_value());
        EXPECT_EQ (streamed->bytes, "{\"knobs\":5, \"comp\":1}");
    }

    TEST_F (SimulatedUnitTest, PaddedStatesAndDiscoveryRepliesAreTheLargestDatagrams)
    {
        constexpr std::size_t largest = 65507;   // 65535 less the IPv4 and UDP headers
        ASSERT_TRUE (startUnits (1, "stream=off,announce=off,rate=50")) << sim.error();

        PlainClient::UdpSocket stream;
        ASSERT_TRUE (stream.bind (client, streamPort));

        // 65508 is one byte over the largest datagram and has to be refused.
        EXPECT_FALSE (sim.run ("payload " + unitA + " pad 65508")) << "no datagram is larger";
        ASSERT_TRUE (sim.run ("set " + unitA + " 3 77"));
        ASSERT_TRUE (sim.run ("payload " + unitA + " pad " + std::to_string (largest)));
        ASSERT_TRUE (sim.run ("datagram " + unitA));

        const auto padded = stream.receiveFrom (unitA, 2000);
        ASSERT_TRUE (padded.has_value());
        EXPECT_EQ (padded->bytes.size(), largest);

        // Still the unit's state, one JSON object, cut by the receiver as usual.
        const auto whole = SimJson::parse (padded->bytes);
        ASSERT_TRUE (whole.has_value());
        ASSERT_NE (whole->find ("pad"), nullptr);
        const auto state = splitAsTheReceiverDoes (padded->bytes);
        ASSERT_TRUE (state.knobs.has_value());
        ASSERT_TRUE (state.comp.has_value());
        EXPECT_EQ (control (*state.knobs, 3), std::make_pair (77.0, 0.0));

        // `default` restores the ordinary state datagram, which is under 200 bytes.
        ASSERT_TRUE (sim.run ("payload " + unitA + " default"));
        ASSERT_TRUE (sim.run ("datagram " + unitA));
        const auto plain = stream.receiveFrom (unitA, 2000);
        ASSERT_TRUE (plain.has_value());
        EXPECT_LT (plain->bytes.size(), 200u);

        PlainClient::UdpSocket asker;
        ASSERT_TRUE (asker.bind (client, 0));
        ASSERT_TRUE (sim.run ("discovery-reply " + unitA + " pad " + std::to_string (largest)));
        ASSERT_TRUE (asker.sendTo (discoveryRequest, unitA, 4029));

        const auto reply = asker.receive (2000);
        ASSERT_TRUE (reply.has_value());
        EXPECT_EQ (reply->bytes.size(), largest);
        EXPECT_EQ (reply->bytes.rfind ("HLV:SN" + serialA, 0), 0u);
        // Everything after the normal reply text is dots up to the full size.
        EXPECT_EQ (reply->bytes.find_first_not_of ('.', ("HLV:SN" + serialA).size()), std::string::npos);
    }

    TEST_F (SimulatedUnitTest, AnnouncementsReachEveryListenerOnTheAnnouncementPort)
    {
        ASSERT_TRUE (startUnits (1, "stream=off,announce=off,announce-period=100")) << sim.error();

        PlainClient::UdpSocket first, second;
        // Both listeners share one port, so each announcement has to reach every socket bound
        // there, not just one of them.
        ASSERT_TRUE (first.bind ("0.0.0.0", 50002, true));
        ASSERT_TRUE (second.bind ("0.0.0.0", 50002, true));

        ASSERT_TRUE (sim.run ("announce " + unitA + " on"));

        for (auto* listener : { &first, &second })
        {
            const auto announcement = listener->receiveFrom (unitA, 2000);
            ASSERT_TRUE (announcement.has_value());
            EXPECT_NE (announcement->bytes.find (serialA), std::string::npos);
        }

        const auto sent = sim.waitForEvent (eventIs ("announce_sent", unitA), 2000);
        ASSERT_TRUE (sent.has_value());
        // Announcements go to the loopback broadcast address at the announcement port.
        EXPECT_EQ (sent->peer, "127.255.255.255:50002");

        ASSERT_TRUE (sim.run ("announce " + unitA + " off"));
        first.drain();
        // Once announcements are off and earlier ones are drained, none may arrive within 400 ms.
        EXPECT_FALSE (first.receiveFrom (unitA, 400).has_value());
    }

    TEST_F (SimulatedUnitTest, CustomPagesAndDiscoveryRepliesAreServedVerbatim)
    {
        ASSERT_TRUE (startUnits()) << sim.error();

        // A page with an empty serial and a hundred dots of padding is served byte for byte, with
        // no headers added.
        const std::string page = "HTTP/1.1 200 OK\r\n\r\nHLV SNR: \"\"" + std::string (100, '.');
        ASSERT_TRUE (sim.run ("page " + unitA + " /dinfo " + SimulatedUnit::quote (page)));
        EXPECT_EQ (PlainClient::get (unitA, httpPort, "/dinfo").bytes, page);

        ASSERT_TRUE (sim.run ("page " + unitA + " /dinfo default"));
        // `default` brings back the generated identity page with the real serial.
        EXPECT_EQ (serialAsTheProductReadsIt (PlainClient::get (unitA, httpPort, "/dinfo").bytes), serialA);

        // A custom discovery reply replaces the normal text exactly, even one the product would
        // reject.
        ASSERT_TRUE (sim.run ("discovery-reply " + unitA + " \"HLVX:SN1\""));
        PlainClient::UdpSocket socket;
        ASSERT_TRUE (socket.bind (client, 0));
        ASSERT_TRUE (socket.sendTo (discoveryRequest, unitA, 4029));
        const auto reply = socket.receive (2000);
        ASSERT_TRUE (reply.has_value());
        EXPECT_EQ (reply->bytes, "HLVX:SN1");
    }

    TEST_F (SimulatedUnitTest, UnitThatIsDownIsAbsentUntilItComesBack)
    {
        ASSERT_TRUE (startUnits()) << sim.error();
        ASSERT_TRUE (sim.run ("down " + unitA));

        // While down the unit does not listen at all, so a connection is refused instead of
        // hanging.
        EXPECT_EQ (PlainClient::connectResult (unitA, httpPort), ECONNREFUSED);

        PlainClient::UdpSocket socket;
        ASSERT_TRUE (socket.bind (client, 0));
        ASSERT_TRUE (socket.sendTo (discoveryRequest, unitA, 4029));
        EXPECT_FALSE (socket.receive (500).has_value());

        ASSERT_TRUE (sim.run ("up " + unitA));
        // After `up` the page port accepts again and discovery answers as before.
        EXPECT_EQ (PlainClient::connectResult (unitA, httpPort), 0);
        ASSERT_TRUE (socket.sendTo (discoveryRequest, unitA, 4029));
        const auto reply = socket.receive (2000);
        ASSERT_TRUE (reply.has_value());
        EXPECT_EQ (reply->bytes, "HLV:SN" + serialA);
    }

    TEST_F (SimulatedUnitTest, CommandsAreConfirmedAndBadOnesRefused)
    {
        ASSERT_TRUE (startUnits (2)) << sim.error();

        EXPECT_EQ (sim.command ("ping").text, "pong");
        // `units` lists the unit addresses in start order, separated by one blank.
        EXPECT_EQ (sim.command ("units").text, unitA + " " + unitB);

        // Refused are an unknown command, missing arguments, an unknown unit, control index 8 of
        // eight controls, a value that is not a number, an unknown fault mode, an unterminated
        // quote, and "*" for `get`, which `set` accepts.
        const std::vector<std::string> badCommands = {
            "bogus", "set", "set nowhere 1 2", "set " + unitA + " 8 1", "set " + unitA + " 1 x",
            "fault " + unitA + " sometimes", "datagram " + unitA + " \"unterminated", "get *"
        };

        for (const auto& bad : badCommands)
            EXPECT_FALSE (sim.command (bad).ok) << bad;

        // "*" applies a command to every unit at once.
        ASSERT_TRUE (sim.run ("set * 6 77"));

        for (const auto& unit : { unitA, unitB })
        {
            const auto state = SimJson::parse (sim.command ("get " + unit).text);
            ASSERT_TRUE (state.has_value());
            EXPECT_EQ (state->find ("values")->items.at (6).number, 77);
        }

        const auto commands = sim.events (eventIs ("command"));
        ASSERT_FALSE (commands.empty());
        EXPECT_EQ (commands.front().text ("data"), "ping");
        // The log keeps the reply with its "ok " prefix, while `command().text` holds only the
        // words after it.
        EXPECT_EQ (commands.front().text ("reply"), "ok pong");
    }

    TEST_F (SimulatedUnitTest, EveryLogLineIsOneJsonEventOnTheTestsOwnClock)
    {
        // Taken before start and after stop, so every event time must fall between the two on the
        // steady clock.
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE (startUnits (1, "stream=on,announce=on,rate=20,announce-period=100")) << sim.error();

        PlainClient::get (unitA, httpPort, "/dinfo");
        PlainClient::get (unitA, httpPort, "/knob?1/1");
        ASSERT_TRUE (sim.waitForEvent (eventIs ("announce_sent", unitA), 2000).has_value());
        // A clean stop returns 0 and closes the log with an "exit" event.
        EXPECT_EQ (sim.stop(), 0);
        const auto after = std::chrono::steady_clock::now();

        std::ifstream file (sim.logPath());
        std::string line;
        std::size_t lines = 0;

        while (std::getline (file, line))
            ++lines;

        const auto events = sim.events();
        // The number of parsed events must equal the line count, so every line is one event and
        // none is dropped.
        ASSERT_EQ (events.size(), lines) << "every line parses as one event";

        for (std::size_t i = 0; i < events.size(); ++i)
        {
            const auto& event = events[i];
            // Sequence numbers start at 1 and have no gaps.
            EXPECT_EQ (event.seq, static_cast<long long> (i + 1));
            EXPECT_FALSE (event.kind.empty()) << event.line;
            // Every event carries "unit" and "peer" fields.
            EXPECT_NE (event.fields.find ("unit"), nullptr) << event.line;
            EXPECT_NE (event.fields.find ("peer"), nullptr) << event.line;
            EXPECT_GE (event.time(), before) << event.line;
            EXPECT_LE (event.time(), after) << event.line;

            if (i > 0)
            {
                // Times never go backwards from one line to the next.
                EXPECT_GE (event.timeMs, events[i - 1].timeMs);
            }
        }

        EXPECT_EQ (events.front().kind, "start");
        EXPECT_EQ (events.back().kind, "exit");
    }

    //==============================================================================
    // Stream and page ports of tests that run side by side: a second listener
    // on a stream port takes every datagram from the first, so no two test
    // processes may ever be handed the same one.
    TEST (PortReservation, PortsAreFreeBelowTheEphemeralRangeAndClaimedForThisProcessAlone)
    {
        int lowestEphemeral = 0;
        // The first number in this file is the lowest ephemeral port.
        std::ifstream ("/proc/sys/net/ipv4/ip_local_port_range") >> lowestEphemeral;
        ASSERT_GT (lowestEphemeral, 0);

        std::set<int> ports;

        // Twenty ports are reserved for each socket type, and all forty must be distinct.
        for (const int type : { SOCK_DGRAM, SOCK_STREAM })
        {
            for (int i = 0; i < 20; ++i)
            {
                const int port = TestSupport::reservePort (type);
                SCOPED_TRACE ("port " + std::to_string (port));
                ASSERT_GT (port, 0);
                EXPECT_LT (port, lowestEphemeral) << "the kernel may hand this one to any socket that sends unbound";
                EXPECT_TRUE (ports.insert (port).second) << "handed out twice";

                // The probe binds the wildcard address on the reserved port; success shows no
                // socket already holds it.
                const int probe = ::socket (AF_INET, type | SOCK_CLOEXEC, 0);
                sockaddr_in address {};
                address.sin_family = AF_INET;
                address.sin_port = htons (static_cast<uint16_t> (port));
                EXPECT_EQ (::bind (probe, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0) << "in use";
                ::close (probe);
            }
        }

        // Another process cannot claim any of them while this one runs.
        const auto folder = TestSupport::portClaimsFolder();
        // Each reserved port has a lock file named after its number in the claims folder.
        std::vector<std::string> lockPaths;

        for (const auto port : ports)
            lockPaths.push_back ((folder / std::to_string (port)).string());

        // A child process has its own open file descriptions, so its nonblocking exclusive flock
        // fails while this process holds the lock.
        const pid_t child = ::fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            int claimed = 0;

            for (const auto& path : lockPaths)
            {
                const int lock = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
                // A file that cannot be opened counts as not claimed.
                claimed += lock >= 0 && ::flock (lock, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
            }

            ::_exit (claimed == 0 && ! lockPaths.empty() ? 0 : 1);
        }

        int status = 0;
        // The child's exit status carries the verdict back to this process.
        ASSERT_EQ (::waitpid (child, &status, 0), child);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "another process could claim a port held here";
    }
} // namespace
