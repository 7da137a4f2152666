#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

namespace Platform
{
    //==========================================================================
    // IPv4 addresses. Inside the product an address is a 32-bit value in host
    // byte order (most significant octet first when written out) or its
    // dotted text.

    // Strict dotted-decimal text: exactly four decimal octets from 0 to 255
    // joined by '.', with no blanks, signs or leading zeros (which other
    // parsers read as octal). Anything else, host names included, is not an
    // address: the product never resolves names.
    std::optional<juce::uint32> parseIpv4 (const juce::String& text);

    // "a.b.c.d", each octet in decimal without leading zeros.
    juce::String formatIpv4 (juce::uint32 address);

    // 0.0.0.0/8, "this network". As a destination the system takes it for
    // this very host, so a request meant for a unit would reach whatever
    // program listens locally: no connection or datagram may go there.
    constexpr bool isThisNetworkAddress (juce::uint32 address) noexcept
    {
        return (address >> 24) == 0;
    }

    //==========================================================================
    // Every wait below can be cut short: it looks at its abort check at least
    // every `AbortCheck::pollSliceMs`. A check holds an atomic flag (a
    // module's abort request), a predicate (a pool job's shouldExit), both,
    // or neither.
    class AbortCheck
    {
    public:
        static constexpr int pollSliceMs = 50;

        AbortCheck() noexcept = default;
        AbortCheck (std::nullptr_t) noexcept {}

        // Implicit, so that a plain `&abortFlag` can be handed to any wait.
        AbortCheck (const std::atomic<bool>* abortFlag) noexcept : flag (abortFlag) {}

        explicit AbortCheck (std::function<bool()> shouldAbort, const std::atomic<bool>* abortFlag = nullptr)
            : flag (abortFlag), predicate (std::move (shouldAbort)) {}

        bool requested() const noexcept;

    private:
        const std::atomic<bool>* flag = nullptr;
        std::function<bool()> predicate;
    };

    //==========================================================================
    // An owned socket: closed exactly once, when its owner lets go of it.
    // Every socket made here is non-blocking and closed on exec; all waiting
    // is done with explicit time-outs.
    class SocketHandle
    {
    public:
       #if JUCE_WINDOWS
        using Native = juce::pointer_sized_uint;   // a Winsock SOCKET
        static constexpr Native invalidNative = ~Native {};
       #else
        using Native = int;
        static constexpr Native invalidNative = -1;
       #endif

        SocketHandle() noexcept = default;
        explicit SocketHandle (Native native) noexcept : fd (native) {}
        SocketHandle (SocketHandle&& other) noexcept : fd (other.release()) {}
        SocketHandle& operator= (SocketHandle&& other) noexcept;
        ~SocketHandle() { close(); }

        SocketHandle (const SocketHandle&) = delete;
        SocketHandle& operator= (const SocketHandle&) = delete;

        bool isValid() const noexcept { return fd != invalidNative; }
        Native get() const noexcept { return fd; }

        // Gives up ownership without closing.
        Native release() noexcept;
        void close() noexcept;

        // Ends both directions while the handle stays open: the peer sees the
        // end of the stream.
        void shutdown() noexcept;

    private:
        Native fd = invalidNative;
    };

    // The local address and port a socket is bound to; nullopt when unbound
    // or unknown.
    struct SocketAddress
    {
        juce::uint32 address = 0;
        int port = 0;
    };

    std::optional<SocketAddress> localAddressOf (const SocketHandle& socket);

    // Makes closing the connection send a reset instead of an orderly end:
    // a peer that reads a connection late finds it broken rather than a
    // stale request.
    void resetOnClose (const SocketHandle& socket) noexcept;

    // Asks the system for a receive buffer of `bytes` for a framework
    // datagram socket; false when the socket has no handle or the system
    // refuses.
    bool requestReceiveBuffer (juce::DatagramSocket& socket, int bytes) noexcept;

    //==========================================================================
    enum class WaitResult
    {
        ready,      // the socket can be read (or written); also when it holds an error, which the next call reports
        timedOut,
        aborted,
        failed      // invalid socket or a failing poll
    };

    WaitResult waitUntilReadable (const SocketHandle& socket, int timeoutMs, const AbortCheck& abort = {});
    WaitResult waitUntilWritable (const SocketHandle& socket, int timeoutMs, const AbortCheck& abort = {});

    //==========================================================================
    // Outcome of one send or receive.
    enum class IoStatus
    {
        ok,
        timedOut,
        aborted,
        closed,          // the peer ended the stream in order (a read of 0 bytes)
        reset,           // the peer reset the connection, or it is already broken
        invalidAddress,  // datagram destination refused before sending
        failed           // any other system error, see `systemError`
    };

    struct SendResult
    {
        IoStatus status = IoStatus::failed;
        std::size_t bytesSent = 0;
        int systemError = 0;  // errno of the failing call, 0 otherwise

        bool ok() const noexcept { return status == IoStatus::ok; }
    };

    struct ReceiveResult
    {
        IoStatus status = IoStatus::failed;
        std::size_t bytesReceived = 0;
        int systemError = 0;
    };

    //==========================================================================
    // TCP

    enum class ConnectStatus
    {
        connected,
        refused,         // nothing listens there (the peer answered with a reset)
        unreachable,     // no route to the network or host
        timedOut,
        aborted,
        invalidAddress,  // not strict IPv4 text, 0.0.0.0/8, or a port outside 1..65535: nothing was sent
        socketError      // no socket, or another system error, see `systemError`
    };

    struct ConnectResult
    {
        ConnectStatus status = ConnectStatus::socketError;
        SocketHandle socket;   // valid only when connected
        int systemError = 0;

        bool isConnected() const noexcept { return status == ConnectStatus::connected; }
    };

    // Connects to ipv4:port, waiting at most timeoutMs. A refused connection
    // is reported as refused, never as connected.
    ConnectResult connectTcp (const juce::String& ipv4, int port, int timeoutMs, const AbortCheck& abort = {});

    // Sends every byte, waiting at most timeoutMs in all. A peer that resets
    // the connection gives `reset`, never SIGPIPE. On failure `bytesSent`
    // tells how far it got.
    SendResult sendAll (const SocketHandle& socket, const void* data, std::size_t size,
                        int timeoutMs, const AbortCheck& abort = {});

    // Waits up to timeoutMs for data and reads what is there, at most
    // `capacity` bytes: `ok` with at least one byte, `closed` when the peer
    // has closed.
    ReceiveResult receiveSome (const SocketHandle& socket, void* buffer, std::size_t capacity,
                               int timeoutMs, const AbortCheck& abort = {});

    // Reading a whole reply until the peer closes: bounded by silence, by
    // the total time and by size, so a peer that never stops sending can
    // neither hold the caller nor fill its memory.
    struct ReceiveLimits
    {
        int idleTimeoutMs = 2000;             // longest silence between two reads
        int totalTimeoutMs = 30000;           // the whole reply
        std::size_t maxBytes = 1024 * 1024;   // the reply is cut here
    };

    enum class ReceiveEnd
    {
        peerClosed,
        idleTimeout,
        totalTimeout,
        sizeLimit,
        aborted,
        reset,
        failed
    };

    struct ReceiveAllResult
    {
        juce::MemoryBlock data;   // everything read, also when the end was not peerClosed
        ReceiveEnd end = ReceiveEnd::failed;
        int systemError = 0;
    };

    ReceiveAllResult receiveUntilClosed (const SocketHandle& socket, const ReceiveLimits& limits,
                                         const AbortCheck& abort = {});

    //==========================================================================
    // Opening sockets on a local address. "" and "0.0.0.0" mean every local
    // address; port 0 asks the system for a free one, reported in `port`.

    enum class OpenStatus
    {
        ok,
        invalidAddress,  // not strict IPv4 text (other than "") or a port outside 0..65535
        socketError,     // no socket could be made
        optionFailed,    // a socket option could not be set
        bindFailed,      // e.g. the port is taken, or the address is not local
        listenFailed
    };

    struct OpenResult
    {
        OpenStatus status = OpenStatus::socketError;
        SocketHandle socket;
        int port = 0;          // the bound port
        int systemError = 0;

        bool ok() const noexcept { return status == OpenStatus::ok; }
    };

    // A listening TCP socket (address reuse on, so a restart finds its port
    // free while old connections linger).
    OpenResult listenTcp (const juce::String& localIpv4, int port, int backlog);

    struct AcceptResult
    {
        IoStatus status = IoStatus::failed;   // ok, timedOut, aborted or failed
        SocketHandle socket;
        SocketAddress peer;
        int systemError = 0;
    };

    AcceptResult acceptTcp (const SocketHandle& listener, int timeoutMs, const AbortCheck& abort = {});

    //==========================================================================
    // A plain HTTP/1.1 GET over its own connection: the request is
    //   "GET " pathAndQuery " HTTP/1.1\r\nHost: " ipv4 "\r\nConnection: close\r\n\r\n"
    // and the reply is taken raw until the peer closes or falls silent.
    struct HttpTimeouts
    {
        int connectMs = 2000;
        int sendMs = 2000;
        ReceiveLimits receive;
    };

    enum class HttpGetStatus
    {
        replied,         // request sent and the reply read; `receiveEnd` tells how reading ended
                         // (a reset or a silence after part of a reply is still `replied`)
        invalidRequest,  // empty path, or one with blanks or control characters: nothing was sent
        connectFailed,   // see `connect`
        sendFailed,      // see `send`
        aborted          // the abort check ended it; `raw` holds whatever had arrived
    };

    struct HttpGetResult
    {
        HttpGetStatus status = HttpGetStatus::connectFailed;
        ConnectStatus connect = ConnectStatus::socketError;
        IoStatus send = IoStatus::failed;
        ReceiveEnd receiveEnd = ReceiveEnd::failed;
        juce::MemoryBlock raw;   // the reply's bytes (status line, headers, body)
        int statusCode = 0;      // from a leading "HTTP/x.y NNN" line, else 0

        bool replied() const noexcept { return status == HttpGetStatus::replied; }

        // The reply decoded as UTF-8.
        juce::String text() const;
    };

    HttpGetResult httpGet (const juce::String& ipv4, int port, const juce::String& pathAndQuery,
                           const HttpTimeouts& timeouts = {}, const AbortCheck& abort = {});

    //==========================================================================
    // UDP

    struct UdpOptions
    {
        bool reuseAddress = true;   // several sockets may bind the same port
        bool broadcast = false;     // allowed to send to broadcast addresses
    };

    OpenResult openUdp (const juce::String& localIpv4, int port, const UdpOptions& options = {});

    // One datagram to ipv4:port. Destinations in 0.0.0.0/8 and ports outside
    // 1..65535 are refused as invalidAddress. Waits up to timeoutMs only when
    // the send buffer is full.
    SendResult sendDatagram (const SocketHandle& socket, juce::uint32 address, int port,
                             const void* data, std::size_t size, int timeoutMs = 1000);
    SendResult sendDatagram (const SocketHandle& socket, const juce::String& ipv4, int port,
                             const void* data, std::size_t size, int timeoutMs = 1000);

    struct DatagramResult
    {
        IoStatus status = IoStatus::failed;   // ok, timedOut, aborted or failed
        std::size_t size = 0;                 // bytes stored in the buffer
        bool truncated = false;               // the datagram was longer than the buffer and was cut
        SocketAddress sender;
        int systemError = 0;
    };

    // Waits up to timeoutMs for one datagram and stores at most `capacity`
    // bytes of it. An empty datagram is `ok` with size 0.
    DatagramResult receiveDatagram (const SocketHandle& socket, void* buffer, std::size_t capacity,
                                    int timeoutMs, const AbortCheck& abort = {});
} // namespace Platform
