/*
 * Exercises the UDP layer over the loopback interface with real sockets. Each test opens sockets
 * with openUdp, sends with sendDatagram by numeric or text address, and reads back through the
 * receiveOne helper. Results are checked by status, sender address and port, payload bytes and the
 * truncated flag; failures are checked by the errno carried in systemError. Binding to port 0 lets
 * the system pick a port, read back from the open result, so tests never fight over fixed ports.
 * The receive checks expect datagrams in the order they were sent on loopback.
 */
#include <gtest/gtest.h>

#include "tests/platform/SocketTestSupport.h"

#include <cerrno>
#include <string>

namespace
{
    using namespace Platform;
    using PlatformTestSupport::generousMs;
    using PlatformTestSupport::Stopwatch;

    constexpr juce::uint32 loopback1 = 0x7f000001u;   // 127.0.0.1
    constexpr juce::uint32 loopback2 = 0x7f000002u;   // 127.0.0.2, also on lo without any set-up
    // Used only by the broadcast test, where one datagram sent here reaches every socket bound to
    // the wildcard address on the target port.
    constexpr juce::uint32 loopbackBroadcast = 0x7fffffffu;

    // One receive outcome, with the payload already cut to the number of bytes the call reported.
    struct Received
    {
        DatagramResult result;
        std::string payload;
    };

    // Reads into a zeroed buffer of capacity bytes, then keeps only result.size of them. For
    // example, a 600-byte datagram read with capacity 511 gives a 511-byte payload. The default of
    // 1500 is larger than any datagram these tests send.
    Received receiveOne (const SocketHandle& socket, int timeoutMs = generousMs, std::size_t capacity = 1500)
    {
        std::string buffer (capacity, '\0');
        Received received;
        received.result = receiveDatagram (socket, buffer.data(), buffer.size(), timeoutMs);
        received.payload = buffer.substr (0, received.result.size);
        return received;
    }

    // Numeric-address form of sendDatagram, so tests can pass a std::string payload directly.
    SendResult send (const SocketHandle& from, juce::uint32 to, int port, const std::string& payload)
    {
        return sendDatagram (from, to, port, payload.data(), payload.size());
    }

    TEST (PlatformUdp, DatagramsCarryTheirSendersAddressAndPort)
    {
        auto receiver = openUdp ("127.0.0.1", 0);
        auto fromFirst = openUdp ("127.0.0.1", 0);
        // Bound to the second loopback address, so the receiver can tell it apart by address as
        // well as by port.
        auto fromSecond = openUdp ("127.0.0.2", 0);
        ASSERT_TRUE (receiver.ok());
        ASSERT_TRUE (fromFirst.ok());
        ASSERT_TRUE (fromSecond.ok());
        EXPECT_GT (receiver.port, 0);
        // Both sockets asked for port 0, so differing ports show that each got its own ephemeral
        // port.
        EXPECT_NE (fromFirst.port, fromSecond.port);

        ASSERT_TRUE (send (fromFirst.socket, loopback1, receiver.port, "from one").ok());
        ASSERT_TRUE (send (fromSecond.socket, loopback1, receiver.port, "from two").ok());

        const auto first = receiveOne (receiver.socket);
        const auto second = receiveOne (receiver.socket);

        ASSERT_EQ (first.result.status, IoStatus::ok);
        EXPECT_EQ (first.payload, "from one");
        EXPECT_EQ (first.result.sender.address, loopback1);
        EXPECT_EQ (first.result.sender.port, fromFirst.port);

        ASSERT_EQ (second.result.status, IoStatus::ok);
        EXPECT_EQ (second.payload, "from two");
        EXPECT_EQ (second.result.sender.address, loopback2);
        EXPECT_EQ (second.result.sender.port, fromSecond.port);

        // The other way round, addressed by text.
        const std::string reply ("back");
        ASSERT_TRUE (sendDatagram (receiver.socket, "127.0.0.2", fromSecond.port, reply.data(), reply.size()).ok());
        const auto back = receiveOne (fromSecond.socket);
        ASSERT_EQ (back.result.status, IoStatus::ok);
        EXPECT_EQ (back.payload, "back");
        // formatIpv4 turns the numeric sender back into dotted text, checking the reverse
        // conversion too.
        EXPECT_EQ (formatIpv4 (back.result.sender.address), "127.0.0.1");
        EXPECT_EQ (back.result.sender.port, receiver.port);
    }

    // The receiver's buffer is 511 bytes: the 600-byte datagram is cut and flagged, the 511-byte
    // one fits exactly and is not flagged, and the empty one still arrives as ok.
    TEST (PlatformUdp, LongDatagramsAreCutAndSaySoEmptyOnesArriveEmpty)
    {
        auto receiver = openUdp ("127.0.0.1", 0);
        auto sender = openUdp ("127.0.0.1", 0);
        ASSERT_TRUE (receiver.ok());
        ASSERT_TRUE (sender.ok());

        ASSERT_TRUE (send (sender.socket, loopback1, receiver.port, std::string (600, 'x')).ok());
        ASSERT_TRUE (send (sender.socket, loopback1, receiver.port, std::string (511, 'y')).ok());
        ASSERT_TRUE (send (sender.socket, loopback1, receiver.port, std::string()).ok());

        // The 89 bytes past the cut are dropped with the datagram, so the next read returns the
        // 'y' datagram and not the rest of the 'x' one.
        const auto cut = receiveOne (receiver.socket, generousMs, 511);
        EXPECT_EQ (cut.result.status, IoStatus::ok);
        EXPECT_EQ (cut.payload, std::string (511, 'x'));
        EXPECT_TRUE (cut.result.truncated);

        const auto exact = receiveOne (receiver.socket, generousMs, 511);
        EXPECT_EQ (exact.payload, std::string (511, 'y'));
        EXPECT_FALSE (exact.result.truncated);

        // A zero-length datagram is reported as ok with size 0, not as a timeout.
        const auto empty = receiveOne (receiver.socket);
        EXPECT_EQ (empty.result.status, IoStatus::ok);
        EXPECT_EQ (empty.result.size, 0u);
    }

    TEST (PlatformUdp, NothingArrivingIsATimeOutAfterTheTimeOut)
    {
        auto receiver = openUdp ("127.0.0.1", 0);
        ASSERT_TRUE (receiver.ok());

        constexpr int timeoutMs = 200;
        const Stopwatch watch;
        const auto nothing = receiveOne (receiver.socket, timeoutMs);

        EXPECT_EQ (nothing.result.status, IoStatus::timedOut);
        // Allows one millisecond less than the timeout, so a reading of 199 ms for a 200 ms wait
        // still passes.
        EXPECT_GE (watch.elapsedMs(), timeoutMs - 1);
    }

    // Two plug-in instances in one host each open the discovery and stream
    // ports; without address reuse the second one could not bind.
    TEST (PlatformUdp, AddressReuseLetsSocketsShareAPortAndBothHearABroadcast)
    {
        UdpOptions sharing;
        sharing.reuseAddress = true;

        auto first = openUdp ("", 0, sharing);
        ASSERT_TRUE (first.ok());
        auto second = openUdp ("0.0.0.0", first.port, sharing);
        ASSERT_TRUE (second.ok()) << "errno " << second.systemError;
        EXPECT_EQ (second.port, first.port);

        UdpOptions exclusive;
        exclusive.reuseAddress = false;
        // A socket that does not ask for reuse fails with EADDRINUSE, even though the sockets
        // already bound there allow sharing.
        const auto third = openUdp ("", first.port, exclusive);
        EXPECT_EQ (third.status, OpenStatus::bindFailed);
        EXPECT_EQ (third.systemError, EADDRINUSE);

        // Broadcasting needs its own permission.
        auto quiet = openUdp ("127.0.0.1", 0);
        ASSERT_TRUE (quiet.ok());
        // The socket was opened without the broadcast option, so sending to the broadcast address
        // fails with EACCES.
        const auto refused = send (quiet.socket, loopbackBroadcast, first.port, "ask");
        EXPECT_EQ (refused.status, IoStatus::failed);
        EXPECT_EQ (refused.systemError, EACCES);

        UdpOptions broadcasting;
        broadcasting.broadcast = true;
        auto asker = openUdp ("127.0.0.1", 0, broadcasting);
        ASSERT_TRUE (asker.ok());
        ASSERT_TRUE (send (asker.socket, loopbackBroadcast, first.port, "ask").ok());

        // Loops through pointers, so the socket handles themselves are never copied.
        for (const auto* socket : { &first.socket, &second.socket })
        {
            const auto heard = receiveOne (*socket);
            EXPECT_EQ (heard.result.status, IoStatus::ok);
            EXPECT_EQ (heard.payload, "ask");
            // Both sharing sockets got the same datagram, each showing the asker's port as the
            // sender.
            EXPECT_EQ (heard.result.sender.port, asker.port);
        }
    }

    // Every case must be rejected as invalidAddress before anything is sent. The cases are the
    // unspecified address, another address in 0.x, an empty string, non-address text, port 0, and
    // port 65536, which is one past the largest 16-bit port.
    TEST (PlatformUdp, ThisHostAddressesAndBadPortsAreNeverSentTo)
    {
        auto listening = openUdp ("", 0);
        auto sender = openUdp ("127.0.0.1", 0);
        ASSERT_TRUE (listening.ok());
        ASSERT_TRUE (sender.ok());

        const std::string payload ("x");
        const struct
        {
            const char* address;
            int port;
        } cases[] = {
            { "0.0.0.0", listening.port }, { "0.0.0.9", listening.port }, { "", listening.port },
            { "abc", listening.port }, { "127.0.0.1", 0 }, { "127.0.0.1", 65536 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.address) + ":" + juce::String (c.port));
            EXPECT_EQ (sendDatagram (sender.socket, c.address, c.port, payload.data(), payload.size()).status,
                       IoStatus::invalidAddress);
        }

        // The listener is bound to all addresses, so a quiet 300 ms shows that none of the
        // rejected sends went out.
        EXPECT_EQ (receiveOne (listening.socket, 300).result.status, IoStatus::timedOut);
    }

    // Text that is not an address, or a port above 65535, fails before binding with
    // invalidAddress. A well-formed address from the documentation range, which no local interface
    // holds, gets through parsing but fails to bind with EADDRNOTAVAIL.
    TEST (PlatformUdp, OpeningOnAnAddressThatIsNotLocalOrNotAnAddressFails)
    {
        EXPECT_EQ (openUdp ("abc", 0).status, OpenStatus::invalidAddress);
        EXPECT_EQ (openUdp ("127.0.0.1", 70000).status, OpenStatus::invalidAddress);

        const auto foreign = openUdp ("192.0.2.1", 0);
        EXPECT_EQ (foreign.status, OpenStatus::bindFailed);
        EXPECT_EQ (foreign.systemError, EADDRNOTAVAIL);
    }
} // namespace
