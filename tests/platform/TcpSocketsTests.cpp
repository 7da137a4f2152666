/*
 * Exercises the TCP, UDP and HTTP calls of Platform against peers on loopback. Small helpers play
 * the far side: LoopbackPeer runs a script on its own thread, ClosedPort gives a port that refuses
 * connections, SaturatedListener gives one that never answers, and resetConnection ends a
 * connection abruptly. Tests check each outcome status, time it with a Stopwatch, and confirm that
 * nothing reached a listener that should stay untouched.
 */
#include <gtest/gtest.h>

#include "tests/platform/SocketTestSupport.h"

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace
{
    using namespace Platform;
    using PlatformTestSupport::DelayedAbort;
    using PlatformTestSupport::generousMs;
    using PlatformTestSupport::LoopbackPeer;
    using PlatformTestSupport::Stopwatch;

    // Waits until the peer's script has run to its end, bounded.
    void waitForPeer (const LoopbackPeer& peer)
    {
        const Stopwatch watch;

        // Polls every 5 ms; if a script never finishes, the wait gives up after generousMs and the
        // test's own checks then fail.
        while (! peer.finished() && watch.elapsedMs() < generousMs)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    // Reads what the client sent until it ends its request (or closes).
    juce::String readRequest (SocketHandle& connection)
    {
        juce::MemoryBlock received;
        char buffer[512];

        for (int reads = 0; reads < 100; ++reads)
        {
            // At most 100 reads of up to 512 bytes each; any status other than ok, such as a close
            // or a time-out, ends the loop with whatever has arrived so far.
            const auto piece = receiveSome (connection, buffer, sizeof (buffer), generousMs);

            if (piece.status != IoStatus::ok)
                break;

            received.append (buffer, piece.bytesReceived);

            // The whole buffer is searched each time, so a blank line split across two reads is
            // still found.
            if (received.toString().contains ("\r\n\r\n"))
                break;
        }

        return received.toString();
    }

    void sendText (SocketHandle& connection, const juce::String& text)
    {
        const auto bytes = text.toStdString();
        // The send result is ignored; a failed send shows up as a wrong reply on the client side.
        sendAll (connection, bytes.data(), bytes.size(), generousMs);
    }

    // Waits for the other side to close, so that a silent peer stays silent
    // exactly as long as the test needs it.
    void waitForClientToLeave (SocketHandle& connection)
    {
        char byte = 0;

        // Each read waits up to generousMs. A close, reset or time-out returns, while stray bytes
        // from the client are read and dropped, up to 1000 of them.
        for (int reads = 0; reads < 1000; ++reads)
            if (receiveSome (connection, &byte, 1, generousMs).status != IoStatus::ok)
                return;
    }

    // Ends the connection with a reset instead of an orderly close.
    void resetConnection (SocketHandle& connection)
    {
        // Linger on with a zero time makes close drop unsent data and send a reset instead of the
        // usual FIN.
        const linger abortive { 1, 0 };
        ::setsockopt (connection.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof (abortive));
        connection.close();
    }

    // A bound TCP port that nobody listens on: connecting to it is refused.
    struct ClosedPort
    {
        // With sin_port 0 the system picks a free port at bind. The socket is bound but never
        // listens, so a connect gets a reset and is refused, and holding the socket keeps that
        // port taken for the object's lifetime. If socket or bind fails, port stays 0, which the
        // tests assert against.
        ClosedPort()
            : socket (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
        {
            sockaddr_in local {};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

            if (socket.isValid() && ::bind (socket.get(), reinterpret_cast<const sockaddr*> (&local), sizeof (local)) == 0)
                port = localAddressOf (socket).value_or (SocketAddress {}).port;
        }

        SocketHandle socket;
        int port = 0;
    };

    // A listener whose accept queue is full: the system drops further
    // connection requests without an answer, so a connect to it neither
    // succeeds nor is refused. This is how a silent address looks, without
    // any route or firewall rule.
    struct SaturatedListener
    {
        SaturatedListener()
            : listener (listenTcp ("127.0.0.1", 0, 0))
        {
            // Each successful connect is kept open in queued so it holds its place in the
            // backlog-0 queue, and the first one that times out after 1 s marks the queue full.
            // Any other failure leaves saturated false and the loop tries again, at most 8 times.
            for (int attempt = 0; attempt < 8 && listener.ok() && ! saturated; ++attempt)
            {
                auto filler = connectTcp ("127.0.0.1", listener.port, 1000);

                if (filler.isConnected())
                    queued.push_back (std::move (filler.socket));
                else
                    saturated = filler.status == ConnectStatus::timedOut;
            }
        }

        OpenResult listener;
        std::vector<SocketHandle> queued;
        bool saturated = false;
    };

    //==========================================================================
    TEST (PlatformTcpConnect, ReachesAListeningPeer)
    {
        auto listener = listenTcp ("127.0.0.1", 0, 4);
        ASSERT_TRUE (listener.ok());
        // Port 0 asks for an ephemeral port, so the listener must report the port it got.
        ASSERT_GT (listener.port, 0);

        auto connection = connectTcp ("127.0.0.1", listener.port, generousMs);
        ASSERT_EQ (connection.status, ConnectStatus::connected);

        auto accepted = acceptTcp (listener.socket, generousMs);
        ASSERT_EQ (accepted.status, IoStatus::ok);

        const auto local = localAddressOf (connection.socket);
        ASSERT_TRUE (local.has_value());
        EXPECT_EQ (accepted.peer.address, 0x7f000001u);
        // The accepted peer's port matches the client's own local port, which ties the accepted
        // connection to this connect.
        EXPECT_EQ (accepted.peer.port, local->port);
    }

    TEST (PlatformTcpConnect, ClosedPortIsRefusedAtOnceNotConnected)
    {
        const ClosedPort closed;
        ASSERT_GT (closed.port, 0);

        // The time-out is far longer than a refusal may take.
        const Stopwatch watch;
        // The time-out is four times generousMs, so finishing under generousMs shows the refusal
        // was reported as soon as it came.
        const auto connection = connectTcp ("127.0.0.1", closed.port, 4 * generousMs);

        EXPECT_EQ (connection.status, ConnectStatus::refused);
        EXPECT_FALSE (connection.socket.isValid());
        EXPECT_LT (watch.elapsedMs(), generousMs);
    }

    // Connecting to "" or to 0.0.0.0 would reach this very host; such
    // addresses must fail before anything is sent. A listener on every local
    // address would see any connection that slipped through.
    TEST (PlatformTcpConnect, UnusableAddressesFailWithoutTouchingTheNetwork)
    {
        auto listener = listenTcp ("", 0, 16);
        ASSERT_TRUE (listener.ok());

        const char* const unusable[] = { "", "0.0.0.0", "0.1.2.3", "abc", "256.1.1.1", "127.1",
                                         "localhost", "::1", " 127.0.0.1", "127.0.0.1 " };

        for (const auto* text : unusable)
        {
            SCOPED_TRACE (juce::String ("\"") + text + "\"");
            EXPECT_EQ (connectTcp (text, listener.port, generousMs).status, ConnectStatus::invalidAddress);
        }

        // Ports outside 1 to 65535 are rejected the same way as bad addresses.
        for (const int badPort : { 0, -1, 65536 })
        {
            SCOPED_TRACE (badPort);
            EXPECT_EQ (connectTcp ("127.0.0.1", badPort, generousMs).status, ConnectStatus::invalidAddress);
        }

        // An accept that times out after 300 ms shows none of the attempts above reached the
        // listener.
        EXPECT_EQ (acceptTcp (listener.socket, 300).status, IoStatus::timedOut)
            << "a refused address still reached the local listener";
    }

    TEST (PlatformTcpConnect, SilentAddressTimesOutAfterTheTimeOut)
    {
        const SaturatedListener silent;
        ASSERT_TRUE (silent.saturated) << "could not fill the accept queue of a loopback listener";

        constexpr int timeoutMs = 400;
        const Stopwatch watch;
        const auto connection = connectTcp ("127.0.0.1", silent.listener.port, timeoutMs);
        const auto elapsed = watch.elapsedMs();

        EXPECT_EQ (connection.status, ConnectStatus::timedOut);
        EXPECT_FALSE (connection.socket.isValid());
        // Elapsed time is truncated to whole milliseconds, so 1 ms under the time-out still
        // passes; the upper bound only catches a hang.
        EXPECT_GE (elapsed, timeoutMs - 1);
        EXPECT_LT (elapsed, timeoutMs + generousMs);
    }

    //==========================================================================
    // Every blocking wait must end soon after its abort flag is set, long
    // before its own time-out.
    TEST (PlatformAbortFlag, EndsEveryKindOfWaitEarly)
    {
        const SaturatedListener silent;
        ASSERT_TRUE (silent.saturated);

        LoopbackPeer silentPeer (waitForClientToLeave);
        ASSERT_TRUE (silentPeer.isListening());
        auto toSilentPeer = connectTcp ("127.0.0.1", silentPeer.port(), generousMs);
        ASSERT_TRUE (toSilentPeer.isConnected());

        auto idleListener = listenTcp ("127.0.0.1", 0, 4);
        auto idleUdp = openUdp ("127.0.0.1", 0);
        ASSERT_TRUE (idleListener.ok());
        ASSERT_TRUE (idleUdp.ok());

        // Each wait gets 30000 ms, so only the abort can end it within generousMs.
        constexpr int longTimeoutMs = 3 * generousMs;

        const struct
        {
            const char* wait;
            std::function<bool (const AbortCheck&)> endsAborted;
        } waits[] = {
            { "connect", [&] (const AbortCheck& abort) {
                  return connectTcp ("127.0.0.1", silent.listener.port, longTimeoutMs, abort).status == ConnectStatus::aborted; } },
            { "receive a reply", [&] (const AbortCheck& abort) {
                  // Limits are idle, total and size, in that order; the silent peer sends nothing,
                  // so no limit is ever reached.
                  return receiveUntilClosed (toSilentPeer.socket, { longTimeoutMs, longTimeoutMs, 4096 }, abort).end == ReceiveEnd::aborted; } },
            { "receive some", [&] (const AbortCheck& abort) {
                  char byte = 0;
                  return receiveSome (toSilentPeer.socket, &byte, 1, longTimeoutMs, abort).status == IoStatus::aborted; } },
            { "accept", [&] (const AbortCheck& abort) {
                  return acceptTcp (idleListener.socket, longTimeoutMs, abort).status == IoStatus::aborted; } },
            { "datagram", [&] (const AbortCheck& abort) {
                  char buffer[16];
                  return receiveDatagram (idleUdp.socket, buffer, sizeof (buffer), longTimeoutMs, abort).status == IoStatus::aborted; } },
        };

        for (const auto& w : waits)
        {
            SCOPED_TRACE (w.wait);

            {
                // flag is declared before abortSoon so it outlives it: the DelayedAbort destructor
                // joins its thread before the flag that thread writes is destroyed.
                std::atomic<bool> flag { false };
                const Stopwatch watch;
                const DelayedAbort abortSoon (flag, 100);
                // Passing &flag here and a lambda below shows AbortCheck can be built both from a
                // pointer to an atomic flag and from a predicate.
                EXPECT_TRUE (w.endsAborted (&flag)) << "through the flag";
                EXPECT_LT (watch.elapsedMs(), generousMs);
            }

            {
                // A pool job's shouldExit arrives as a predicate.
                std::atomic<bool> jobShouldExit { false };
                const Stopwatch watch;
                const DelayedAbort abortSoon (jobShouldExit, 100);
                EXPECT_TRUE (w.endsAborted (AbortCheck ([&] { return jobShouldExit.load(); })))
                    << "through the predicate";
                EXPECT_LT (watch.elapsedMs(), generousMs);
            }
        }
    }

    TEST (PlatformAbortFlag, AlreadySetMeansNoConnectionAttempt)
    {
        auto listener = listenTcp ("127.0.0.1", 0, 4);
        ASSERT_TRUE (listener.ok());

        const std::atomic<bool> aborted { true };
        // The flag is set before the call, so connectTcp must return aborted without opening a
        // connection, which the timed-out accept then confirms.
        EXPECT_EQ (connectTcp ("127.0.0.1", listener.port, generousMs, &aborted).status, ConnectStatus::aborted);
        EXPECT_EQ (acceptTcp (listener.socket, 300).status, IoStatus::timedOut);
    }

    //==========================================================================
    // A host that dies of SIGPIPE because a unit went away mid-request is the
    // fault this guards against.
    class SigpipeCounter
    {
    public:
        SigpipeCounter()
        {
            // count is static because sa_handler needs a plain function, so the handler is a
            // lambda without captures. It is zeroed here so counting starts fresh, and the
            // previous action is saved for the destructor to restore.
            count = 0;
            struct sigaction counting {};
            counting.sa_handler = [] (int) { ++count; };
            sigemptyset (&counting.sa_mask);
            ::sigaction (SIGPIPE, &counting, &previous);
        }

        ~SigpipeCounter() { ::sigaction (SIGPIPE, &previous, nullptr); }

        static int raised() { return count.load(); }

    private:
        static inline std::atomic<int> count { 0 };
        struct sigaction previous {};
    };

    TEST (PlatformTcpSend, PeerResetMidSendIsAnErrorNotASignal)
    {
        const SigpipeCounter sigpipes;

        LoopbackPeer peer ([] (SocketHandle& connection) {
            char buffer[1024];
            receiveSome (connection, buffer, sizeof (buffer), generousMs);
            resetConnection (connection);
        });
        ASSERT_TRUE (peer.isListening());

        auto connection = connectTcp ("127.0.0.1", peer.port(), generousMs);
        ASSERT_TRUE (connection.isConnected());

        // Far more than the loopback buffers hold, so the reset lands while
        // the send is still going on.
        const std::vector<char> payload (32 * 1024 * 1024, 'x');
        // The peer reads one chunk and then resets, so sendAll must stop with reset and report
        // fewer bytes than the 32 MiB payload.
        const auto midSend = sendAll (connection.socket, payload.data(), payload.size(), 3 * generousMs);

        EXPECT_EQ (midSend.status, IoStatus::reset);
        EXPECT_LT (midSend.bytesSent, payload.size());

        // The connection is gone now; writing again is the classic SIGPIPE.
        const auto afterwards = sendAll (connection.socket, "again", 5, generousMs);
        EXPECT_EQ (afterwards.status, IoStatus::reset);

        // The counting handler keeps the process alive even if SIGPIPE is raised, so a nonzero
        // count shows up here as a failure instead of ending the run.
        EXPECT_EQ (SigpipeCounter::raised(), 0);
    }

    //==========================================================================
    struct ReplyCase
    {
        const char* name;
        LoopbackPeer::Script peer;
        ReceiveLimits limits;
        ReceiveEnd expectedEnd;
        std::string expectedData;
    };

    std::string repeated (char c, std::size_t count) { return std::string (count, c); }

    TEST (PlatformTcpReceive, ReplyEndsByCloseSilenceTimeSizeOrReset)
    {
        const auto longPiece = repeated ('L', 10000);

        // Each case pairs a script with the end of receiveUntilClosed it should provoke and the
        // data that must have arrived by then; limits are idle time-out (ms), total time-out (ms)
        // and size (bytes).
        const ReplyCase cases[] = {
            { "segments arrive whole",
              [longPiece] (SocketHandle& c) {
                  // The 100 ms pauses stay far under the 2000 ms idle time-out, so the reply ends
                  // only when the script returns and serve's SocketHandle closes the connection.
                  sendText (c, "part one, ");
                  std::this_thread::sleep_for (std::chrono::milliseconds (100));
                  sendText (c, "part two, ");
                  std::this_thread::sleep_for (std::chrono::milliseconds (100));
                  sendText (c, longPiece);
              },
              { 2000, generousMs, 1 << 20 }, ReceiveEnd::peerClosed, "part one, part two, " + longPiece },

            { "a silence longer than the idle time-out ends it",
              [] (SocketHandle& c) {
                  // After "head" the peer stays silent until the client closes, so the 300 ms idle
                  // time-out ends the reply.
                  sendText (c, "head");
                  waitForClientToLeave (c);
              },
              { 300, generousMs, 1 << 20 }, ReceiveEnd::idleTimeout, "head" },

            { "a peer that never stops is cut at the total time",
              [] (SocketHandle& c) {
                  // A tick every 25 ms never lets the 1000 ms idle time-out pass, so the 500 ms
                  // total time-out cuts the reply. Once the client closes, the failed send ends
                  // the script.
                  for (int i = 0; i < 400; ++i)
                  {
                      if (sendAll (c, "t", 1, generousMs).status != IoStatus::ok)
                          return;

                      std::this_thread::sleep_for (std::chrono::milliseconds (25));
                  }
              },
              { 1000, 500, 1 << 20 }, ReceiveEnd::totalTimeout, "" },

            { "a peer that sends too much is cut at the size limit",
              [] (SocketHandle& c) {
                  // 100000 bytes against a 5000-byte limit, so exactly the first 5000 must be
                  // kept.
                  sendText (c, repeated ('s', 100000));
                  waitForClientToLeave (c);
              },
              { 2000, generousMs, 5000 }, ReceiveEnd::sizeLimit, repeated ('s', 5000) },

            { "a reset mid-reply keeps what arrived",
              [] (SocketHandle& c) {
                  sendText (c, "partial");
                  // The 200 ms pause lets "partial" arrive before the reset, well inside the idle
                  // time-out.
                  std::this_thread::sleep_for (std::chrono::milliseconds (200));
                  resetConnection (c);
              },
              { 2000, generousMs, 1 << 20 }, ReceiveEnd::reset, "partial" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            LoopbackPeer peer (c.peer);
            ASSERT_TRUE (peer.isListening());

            // connection is declared after peer, so it is destroyed first at the end of each pass.
            // A script waiting in waitForClientToLeave then sees the close and returns before the
            // peer's destructor joins it.
            auto connection = connectTcp ("127.0.0.1", peer.port(), generousMs);
            ASSERT_TRUE (connection.isConnected());

            const auto reply = receiveUntilClosed (connection.socket, c.limits);
            EXPECT_EQ (reply.end, c.expectedEnd);

            const std::string data (static_cast<const char*> (reply.data.getData()), reply.data.getSize());

            if (c.expectedEnd == ReceiveEnd::totalTimeout)
                EXPECT_GT (data.size(), 0u);   // how many ticks arrived depends on the machine
            else
                EXPECT_EQ (data, c.expectedData);
        }
    }

    //==========================================================================
    TEST (PlatformHttpGet, SendsThePlainRequestAndReturnsTheRawReply)
    {
        const juce::String reply ("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        juce::String request;

        LoopbackPeer unit ([&] (SocketHandle& c) {
            request = readRequest (c);
            sendText (c, reply);
        });
        ASSERT_TRUE (unit.isListening());

        const auto result = httpGet ("127.0.0.1", unit.port(), "/dinfo");
        // request is written on the peer's thread, so the test waits for the script to finish
        // before reading it.
        waitForPeer (unit);

        EXPECT_EQ (request, "GET /dinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        ASSERT_EQ (result.status, HttpGetStatus::replied);
        EXPECT_EQ (result.receiveEnd, ReceiveEnd::peerClosed);
        EXPECT_EQ (result.statusCode, 200);
        // text() gives the whole raw reply, status line and headers included, not only the body.
        EXPECT_EQ (result.text(), reply);
    }

    TEST (PlatformHttpGet, StatusCodeComesOnlyFromTheStatusLine)
    {
        const struct
        {
            const char* reply;
            int statusCode;
        } cases[] = {
            { "HTTP/1.1 404 Not Found\r\n\r\n", 404 },
            { "HTTP/1.0 500 Internal Server Error\r\n\r\n", 500 },
            { "HTTP/1.1 200 OK\r\nContent-Length: 404\r\n\r\n404", 200 },
            { "<html>Error 404</html>", 0 },
            { "HTTP/1.1 2", 0 },
            { "", 0 },
        };

        // A Content-Length of 404 and a body of 404 leave the code at 200. HTML text, a cut-off
        // status line or an empty reply give 0, yet the call still counts as replied.
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.reply);
            LoopbackPeer unit ([&] (SocketHandle& connection) {
                readRequest (connection);
                sendText (connection, c.reply);
            });

            const auto result = httpGet ("127.0.0.1", unit.port(), "/info");
            ASSERT_EQ (result.status, HttpGetStatus::replied);
            EXPECT_EQ (result.statusCode, c.statusCode);
            EXPECT_EQ (result.text(), juce::String (c.reply));
        }
    }

    TEST (PlatformHttpGet, FailuresSayWhereTheyHappened)
    {
        auto listener = listenTcp ("", 0, 16);
        ASSERT_TRUE (listener.ok());

        // An empty path, a path with a space and a path holding CR LF, which would add a header
        // line, are all refused as invalidRequest.
        for (const auto* path : { "", "/a b", "/dinfo\r\nX-Extra: 1" })
        {
            SCOPED_TRACE (path);
            EXPECT_EQ (httpGet ("127.0.0.1", listener.port, path).status, HttpGetStatus::invalidRequest);
        }

        const auto noAddress = httpGet ("", listener.port, "/dinfo");
        EXPECT_EQ (noAddress.status, HttpGetStatus::connectFailed);
        // connect carries the ConnectStatus underneath, so a connectFailed result tells a bad
        // address from a refused port.
        EXPECT_EQ (noAddress.connect, ConnectStatus::invalidAddress);

        EXPECT_EQ (acceptTcp (listener.socket, 300).status, IoStatus::timedOut)
            << "a refused request still reached the local listener";

        const ClosedPort closed;
        const auto refused = httpGet ("127.0.0.1", closed.port, "/dinfo");
        EXPECT_EQ (refused.status, HttpGetStatus::connectFailed);
        EXPECT_EQ (refused.connect, ConnectStatus::refused);
    }
} // namespace
