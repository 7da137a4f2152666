/*
 * These tests exercise the platform's socket wrappers and WakeSignal over loopback. For UDP they
 * check datagrams, including the sender's port, truncation, a port-unreachable reply, a
 * destination in the "this network" range and an abort flag. For TCP they check connect, accept,
 * send and receive, refusal, a peer reset and a whole HTTP GET. For WakeSignal they wait on a
 * framework datagram socket. Each test binds to port 0 so the system picks a free port, and reads
 * the port it got from the returned result. Most waits use a generous timeout that only bounds a
 * failure, so a passing test returns as soon as its data arrives.
 */
#include <gtest/gtest.h>

#include "platform/Sockets.h"
#include "platform/WakeSignal.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace
{
    using namespace Platform;

    // This is only the upper bound for waits that are expected to succeed. Waits that are meant to
    // time out use short values instead, such as 200 ms.
    constexpr int generousMs = 5000;

    //==========================================================================
    TEST (WinsockDatagrams, ReachALoopbackReceiverWithTheSendersPort)
    {
        // Port 0 lets the system choose, and the result's port field reports the chosen port.
        auto receiver = openUdp ("127.0.0.1", 0);
        auto sender = openUdp ("127.0.0.1", 0);
        ASSERT_TRUE (receiver.ok());
        ASSERT_TRUE (sender.ok());

        const char message[] = "{\"knobs\":[]}";
        // sizeof - 1 leaves out the string's terminating null, so exactly the 12 text bytes are
        // sent.
        ASSERT_TRUE (sendDatagram (sender.socket, "127.0.0.1", receiver.port, message, sizeof (message) - 1).ok());

        char buffer[64] {};
        const auto got = receiveDatagram (receiver.socket, buffer, sizeof (buffer), generousMs);

        ASSERT_EQ (got.status, IoStatus::ok);
        EXPECT_EQ (std::string (buffer, got.size), std::string (message));
        EXPECT_FALSE (got.truncated);
        // The reported source port must be the sender's bound port, so replies could be addressed
        // back to it.
        EXPECT_EQ (got.sender.port, sender.port);
        EXPECT_EQ (formatIpv4 (got.sender.address), "127.0.0.1");
    }

    TEST (WinsockDatagrams, ALongerDatagramIsCutAndMarked)
    {
        auto receiver = openUdp ("127.0.0.1", 0);
        auto sender = openUdp ("127.0.0.1", 0);
        ASSERT_TRUE (receiver.ok() && sender.ok());

        const char message[] = "0123456789";
        // Ten bytes are sent into a 4-byte buffer. The expected result is status ok with truncated
        // set and the first 4 bytes "0123", not an error.
        ASSERT_TRUE (sendDatagram (sender.socket, "127.0.0.1", receiver.port, message, 10).ok());

        char buffer[4] {};
        const auto got = receiveDatagram (receiver.socket, buffer, sizeof (buffer), generousMs);

        ASSERT_EQ (got.status, IoStatus::ok);
        EXPECT_TRUE (got.truncated);
        EXPECT_EQ (std::string (buffer, got.size), "0123");
    }

    TEST (WinsockDatagrams, AnEarlierUnreachablePortDoesNotBreakTheNextReceive)
    {
        // Windows reports the port-unreachable answer to a datagram as a
        // reset on the socket's next receive unless told otherwise.
        auto socket = openUdp ("127.0.0.1", 0);
        // Opened only to learn a free port and then closed, so nothing listens on closedPort.
        auto gone = openUdp ("127.0.0.1", 0);
        ASSERT_TRUE (socket.ok() && gone.ok());
        const int closedPort = gone.port;
        gone.socket.close();

        const char ping[] = "x";
        ASSERT_TRUE (sendDatagram (socket.socket, "127.0.0.1", closedPort, ping, 1).ok());

        char buffer[8] {};
        // The send provokes the unreachable answer. The next receive must just time out after 200
        // ms rather than report an error.
        EXPECT_EQ (receiveDatagram (socket.socket, buffer, sizeof (buffer), 200).status, IoStatus::timedOut);
    }

    TEST (WinsockDatagrams, RefuseThisNetworkAsDestination)
    {
        auto socket = openUdp ("127.0.0.1", 0);
        ASSERT_TRUE (socket.ok());
        // The address is refused as invalidAddress before anything is sent; the port does not
        // matter.
        EXPECT_EQ (sendDatagram (socket.socket, "0.0.0.0", 4029, "x", 1).status, IoStatus::invalidAddress);
    }

    TEST (WinsockDatagrams, AnAbortEndsTheWait)
    {
        auto socket = openUdp ("127.0.0.1", 0);
        ASSERT_TRUE (socket.ok());
        // The flag is already set, so the receive must return aborted at once instead of waiting
        // out the 5 s timeout.
        const std::atomic<bool> abort { true };

        char buffer[8] {};
        EXPECT_EQ (receiveDatagram (socket.socket, buffer, sizeof (buffer), generousMs, &abort).status, IoStatus::aborted);
    }

    //==========================================================================
    TEST (WinsockStreams, ConnectSendReceiveAndSeeThePeerClose)
    {
        auto listener = listenTcp ("127.0.0.1", 0, 4);
        ASSERT_TRUE (listener.ok());

        // Connecting before accepting works on one thread because the listen backlog holds the
        // pending connection until acceptTcp takes it.
        auto client = connectTcp ("127.0.0.1", listener.port, generousMs);
        ASSERT_TRUE (client.isConnected());

        auto accepted = acceptTcp (listener.socket, generousMs);
        ASSERT_EQ (accepted.status, IoStatus::ok);

        const char request[] = "GET /dinfo HTTP/1.1\r\n\r\n";
        ASSERT_TRUE (sendAll (client.socket, request, sizeof (request) - 1, generousMs).ok());

        char buffer[64] {};
        const auto got = receiveSome (accepted.socket, buffer, sizeof (buffer), generousMs);
        ASSERT_EQ (got.status, IoStatus::ok);
        // bytesReceived delimits the data, and the test expects the whole request to arrive in
        // this one call.
        EXPECT_EQ (std::string (buffer, got.bytesReceived), std::string (request));

        accepted.socket.close();
        // An orderly close by the peer must come back as closed, not as an error or a timeout.
        EXPECT_EQ (receiveSome (client.socket, buffer, sizeof (buffer), generousMs).status, IoStatus::closed);
    }

    TEST (WinsockStreams, APortWithoutListenerIsRefusedNotConnected)
    {
        auto listener = listenTcp ("127.0.0.1", 0, 1);
        ASSERT_TRUE (listener.ok());
        const int port = listener.port;
        // Closing the listener leaves a port with nothing behind it, so the connect is actively
        // refused rather than timing out.
        listener.socket.close();

        const auto result = connectTcp ("127.0.0.1", port, generousMs);
        EXPECT_EQ (result.status, ConnectStatus::refused);
        EXPECT_FALSE (result.socket.isValid());
    }

    TEST (WinsockStreams, ThisNetworkIsNeverConnected)
    {
        EXPECT_EQ (connectTcp ("0.0.0.0", 80, generousMs).status, ConnectStatus::invalidAddress);
        EXPECT_EQ (connectTcp ("", 80, generousMs).status, ConnectStatus::invalidAddress);
    }

    TEST (WinsockStreams, AResetPeerGivesResetOnSend)
    {
        auto listener = listenTcp ("127.0.0.1", 0, 1);
        ASSERT_TRUE (listener.ok());
        auto client = connectTcp ("127.0.0.1", listener.port, generousMs);
        ASSERT_TRUE (client.isConnected());
        auto accepted = acceptTcp (listener.socket, generousMs);
        ASSERT_EQ (accepted.status, IoStatus::ok);

        // The test relies on resetOnClose to make the following close abortive, so that the
        // client's later sends meet a reset.
        resetOnClose (accepted.socket);
        accepted.socket.close();

        // A 64 KiB block is used. The loop retries while sends still succeed, up to 50 times with
        // 200 ms timeouts and 10 ms pauses, and stops at the first result that is not ok.
        std::vector<char> block (64 * 1024, 'k');
        SendResult sent;

        // The first sends may still be taken before the reset arrives.
        for (int attempt = 0; attempt < 50 && (sent = sendAll (client.socket, block.data(), block.size(), 200)).ok(); ++attempt)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        EXPECT_EQ (sent.status, IoStatus::reset);
    }

    TEST (WinsockStreams, HttpGetReadsTheWholeReplyAndItsStatus)
    {
        auto listener = listenTcp ("127.0.0.1", 0, 1);
        ASSERT_TRUE (listener.ok());

        // Plays the unit's HTTP server: it accepts, reads the request, and answers with
        // "Connection: close" while httpGet blocks on the test's thread.
        std::thread unit ([&]
        {
            auto accepted = acceptTcp (listener.socket, generousMs);

            // When the accept fails the thread ends early, so join still returns and httpGet finds
            // no reply.
            if (accepted.status != IoStatus::ok)
                return;

            char request[512];
            receiveSome (accepted.socket, request, sizeof (request), generousMs);
            const char reply[] = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nHLV SNR: \"4711\"";
            sendAll (accepted.socket, reply, sizeof (reply) - 1, generousMs);
        });

        const auto result = httpGet ("127.0.0.1", listener.port, "/dinfo");
        // The join comes after httpGet returns, so the server thread has finished before the
        // result is checked.
        unit.join();

        ASSERT_TRUE (result.replied());
        EXPECT_EQ (result.statusCode, 200);
        EXPECT_TRUE (result.text().endsWith ("HLV SNR: \"4711\""));
        // httpGet must have read up to the server's close, not stopped at a timeout or a size
        // limit.
        EXPECT_EQ (result.receiveEnd, ReceiveEnd::peerClosed);
    }

    //==========================================================================
    // The state stream's wait on the framework's datagram socket.
    TEST (WinsockWakeSignal, EndsAWaitOnAQuietSocketAndStaysRaised)
    {
        juce::DatagramSocket socket;
        ASSERT_TRUE (socket.bindToPort (0, "127.0.0.1"));

        WakeSignal signal;
        // With nothing raised and no data, a 50 ms wait must end as timedOut.
        EXPECT_EQ (signal.waitForReadable (socket.getRawSocketHandle(), 50), WakeSignal::Outcome::timedOut);

        signal.raise();
        const auto started = juce::Time::getMillisecondCounter();
        // The timeout is 60 s, but the wait must end well under 30 s, which shows that the raise,
        // not the timeout, ended it.
        EXPECT_EQ (signal.waitForReadable (socket.getRawSocketHandle(), 60000), WakeSignal::Outcome::woken);
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 30000u);

        // A wait does not consume the raise: a second wait also returns woken straight away.
        EXPECT_EQ (signal.waitForReadable (socket.getRawSocketHandle(), 60000), WakeSignal::Outcome::woken);
    }

    TEST (WinsockWakeSignal, ADatagramMakesTheSocketReadable)
    {
        juce::DatagramSocket socket;
        ASSERT_TRUE (socket.bindToPort (0, "127.0.0.1"));
        // Asks for a receive buffer of 1 << 20 = 1048576 bytes on the framework socket.
        ASSERT_TRUE (requestReceiveBuffer (socket, 1 << 20));

        auto sender = openUdp ("127.0.0.1", 0);
        ASSERT_TRUE (sender.ok());
        ASSERT_TRUE (sendDatagram (sender.socket, "127.0.0.1", socket.getBoundPort(), "{}", 2).ok());

        WakeSignal signal;
        // Data is waiting and nothing was raised, so the outcome must be readable, not woken.
        EXPECT_EQ (signal.waitForReadable (socket.getRawSocketHandle(), generousMs), WakeSignal::Outcome::readable);
        // An invalid handle (-1) must give failed rather than a wait of 10 ms.
        EXPECT_EQ (signal.waitForReadable (-1, 10), WakeSignal::Outcome::failed);
    }
} // namespace
