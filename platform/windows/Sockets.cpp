/*
 * Builds blocking-style IPv4 TCP and UDP calls on Winsock from non-blocking sockets. Each
 * operation turns its relative timeout into one absolute deadline when it starts, then alternates
 * a non-blocking attempt with a select() wait. The wait runs in short slices so an abort request
 * is seen between them. Retries and wakeups without data therefore never stretch the total time.
 * Every socket passes through newSocket, which starts Winsock, clears handle inheritance and sets
 * non-blocking mode. Results carry a status and the raw Winsock error, which the error predicates
 * sort into retry, reset and connect categories.
 */
#include <winsock2.h>

#include "platform/Deadline.h"
#include <ws2tcpip.h>
#include <mswsock.h>

#include "platform/Sockets.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <limits>
#include <utility>

namespace Platform
{
    namespace
    {

        //======================================================================
        // Winsock must be started once per process before the first socket.
        // It is never cleaned up: a host may unload us while another module
        // of the process still uses sockets, and the count is per process.
        bool winsockStarted() noexcept
        {
            // The static local is initialised once, thread-safely, by its lambda. A failed startup
            // is remembered and never retried, so every later newSocket returns an invalid handle.
            static const bool started = []
            {
                WSADATA data {};
                // Asks for version 2.2 and counts only a zero return as started.
                return WSAStartup (MAKEWORD (2, 2), &data) == 0;
            }();

            return started;
        }

        int lastError() noexcept
        {
            // The value belongs to the most recent failing call on this thread. Callers read it
            // straight after the call they care about, before another call such as closesocket can
            // replace it.
            return WSAGetLastError();
        }

        SOCKET native (const SocketHandle& socket) noexcept
        {
            // Converts the handle's stored value back into the SOCKET type that the Winsock calls
            // take.
            return (SOCKET) socket.get();
        }

        // Winsock counts lengths in int.
        int chunkLength (std::size_t size) noexcept
        {
            // Example: a 3 GiB buffer passes INT_MAX bytes per call. sendAll loops for the rest;
            // receiveSome returns at most INT_MAX bytes.
            return (int) std::min<std::size_t> (size, INT_MAX);
        }

        sockaddr_in socketAddress (juce::uint32 address, int port) noexcept
        {
            sockaddr_in result {};
            result.sin_family = AF_INET;
            // Addresses and ports are kept in host order here and converted to network order only
            // for Winsock. The u_short cast relies on callers having checked that the port is in
            // 0..65535.
            result.sin_port = htons ((u_short) port);
            result.sin_addr.s_addr = htonl (address);
            return result;
        }

        SocketAddress fromSocketAddress (const sockaddr_in& address) noexcept
        {
            // The inverse of socketAddress: turns a Winsock address back into host-order address
            // and port.
            return { (juce::uint32) ntohl (address.sin_addr.s_addr), (int) ntohs (address.sin_port) };
        }

        // Bind addresses: "" and "0.0.0.0" stand for every local address.
        std::optional<juce::uint32> parseLocalAddress (const juce::String& text)
        {
            // An empty string is mapped directly to INADDR_ANY, so it never reaches parseIpv4.
            if (text.isEmpty())
                return juce::uint32 { INADDR_ANY };

            return parseIpv4 (text);
        }

        enum class Direction { read, write };

        // select() rather than WSAPoll: WSAPoll never reports a connection
        // that failed (refused) on many Windows versions, while select marks
        // it in the error set.
        WaitResult waitFor (const SocketHandle& socket, Direction direction, SteadyClock::time_point deadline,
                            const AbortCheck& abort)
        {
            if (! socket.isValid())
                return WaitResult::failed;

            for (;;)
            {
                // Checked before every slice, so an abort is seen within at most one pollSliceMs,
                // plus the time the previous select took.
                if (abort.requested())
                    return WaitResult::aborted;

                fd_set ready;
                fd_set failed;
                FD_ZERO (&ready);
                FD_ZERO (&failed);
                // The socket goes into the error set in both directions, and into the read or
                // write set that matches `direction`.
                FD_SET (native (socket), &ready);
                FD_SET (native (socket), &failed);

                // Each select waits for the shorter of one poll slice and the time left. Example:
                // a slice of 1250 ms becomes timeval { 1 s, 250000 µs }.
                const int slice = std::min (msUntil (deadline), AbortCheck::pollSliceMs);
                timeval timeout { slice / 1000, (slice % 1000) * 1000 };

                // Winsock ignores the first argument, so 0 stands in for the highest descriptor
                // count. The unused direction's set is passed as null.
                const int result = ::select (0, direction == Direction::read ? &ready : nullptr,
                                             direction == Direction::write ? &ready : nullptr,
                                             &failed, &timeout);

                // An error counts as ready: the call that follows reads the
                // reason.
                if (result > 0)
                    return WaitResult::ready;

                // An interrupted select is not a failure and goes round again. A result of 0 means
                // this slice ran out and falls through to the deadline test.
                if (result == SOCKET_ERROR && lastError() != WSAEINTR)
                    return WaitResult::failed;

                // The deadline is tested only after select, so every call polls at least once,
                // even when the deadline has already passed.
                if (SteadyClock::now() >= deadline)
                    return WaitResult::timedOut;
            }
        }

        bool isResetError (int error) noexcept
        {
            // These codes mean the connection itself is gone, and callers report them as
            // IoStatus::reset rather than as a generic failure.
            return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENOTCONN
                || error == WSAESHUTDOWN || error == WSAENETRESET;
        }

        bool isRetryError (int error) noexcept
        {
            // These codes mean "not yet": a non-blocking call that would block, or a pending
            // connect. Callers wait and retry instead of failing.
            return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
        }

        ConnectStatus connectStatusFor (int error) noexcept
        {
            // Any code not listed here becomes socketError.
            switch (error)
            {
                case WSAECONNREFUSED:  return ConnectStatus::refused;
                case WSAENETUNREACH:
                case WSAEHOSTUNREACH:
                case WSAENETDOWN:
                case WSAEHOSTDOWN:     return ConnectStatus::unreachable;
                case WSAETIMEDOUT:     return ConnectStatus::timedOut;
                default:               return ConnectStatus::socketError;
            }
        }

        // Non-blocking, and not inherited by child processes (the Windows
        // counterpart of closing on exec).
        bool prepare (SOCKET socket) noexcept
        {
            // A nonzero FIONBIO argument turns non-blocking mode on.
            u_long nonBlocking = 1;
            // Clears inheritance explicitly as well. This covers accepted sockets and sockets made
            // by the retry without WSA_FLAG_NO_HANDLE_INHERIT. Its result is ignored; only the
            // ioctlsocket result decides success.
            SetHandleInformation ((HANDLE) socket, HANDLE_FLAG_INHERIT, 0);
            return ::ioctlsocket (socket, (long) FIONBIO, &nonBlocking) == 0;
        }

        SocketHandle newSocket (int type) noexcept
        {
            if (! winsockStarted())
                return {};

            // IPv4 only. WSA_FLAG_OVERLAPPED matches what plain socket() would create.
            SocketHandle socket ((SocketHandle::Native) ::WSASocketW (AF_INET, type, 0, nullptr, 0,
                                                                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));

            // Windows before 7 SP1 does not know the no-inherit flag.
            if (! socket.isValid() && lastError() == WSAEINVAL)
                socket = SocketHandle ((SocketHandle::Native) ::WSASocketW (AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED));

            // If prepare fails, the error is saved before closesocket and then restored. The
            // caller's lastError() then reports why prepare failed, not how the close went.
            if (socket.isValid() && ! prepare (native (socket)))
            {
                const int error = lastError();
                socket.close();
                WSASetLastError (error);
            }

            // The handle is either valid and non-blocking, or invalid with the Winsock error left
            // set.
            return socket;
        }

        bool setFlag (const SocketHandle& socket, int level, int option) noexcept
        {
            // Winsock boolean options take a BOOL passed as a char pointer. This helper only ever
            // turns an option on.
            const BOOL enabled = TRUE;
            return ::setsockopt (native (socket), level, option, reinterpret_cast<const char*> (&enabled),
                                 sizeof (enabled)) == 0;
        }

        // Takes the socket by value. It is moved into the result only when bind succeeds.
        OpenResult bindSocket (SocketHandle socket, juce::uint32 address, int port)
        {
            OpenResult result;
            const auto local = socketAddress (address, port);

            if (::bind (native (socket), reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0)
            {
                result.status = OpenStatus::bindFailed;
                result.systemError = lastError();
                return result;
            }

            // With port 0 the system picks a free port, and getsockname reports which one. If that
            // query fails, the requested port is reported instead.
            const auto bound = localAddressOf (socket);
            result.status = OpenStatus::ok;
            result.port = bound.has_value() ? bound->port : port;
            result.socket = std::move (socket);
            return result;
        }

        // An error of 0 means no system error was recorded. This is the case for invalidAddress,
        // which is detected before any Winsock call.
        OpenResult openFailure (OpenStatus status, int error = 0)
        {
            OpenResult result;
            result.status = status;
            result.systemError = error;
            return result;
        }

        // Waits for `direction`; when the wait ends any other way than ready,
        // records why in `result` (a send, receive or accept result) and
        // returns false.
        template <typename Result>
        bool waitOrRecord (const SocketHandle& socket, Direction direction, SteadyClock::time_point deadline,
                           const AbortCheck& abort, Result& result)
        {
            // The template needs a Result type that has `status` and `systemError` fields. It is
            // used by sendAll, receiveSome, acceptTcp and receiveDatagram.
            switch (waitFor (socket, direction, deadline, abort))
            {
                case WaitResult::ready:     return true;
                case WaitResult::timedOut:  result.status = IoStatus::timedOut; return false;
                case WaitResult::aborted:   result.status = IoStatus::aborted;  return false;
                // lastError() is read right after the failed select, before any other call can
                // overwrite it.
                case WaitResult::failed:    result.status = IoStatus::failed;   result.systemError = lastError(); return false;
            }

            // Unreachable for the four enum values. It keeps the function returning on every path.
            return false;
        }
    } // namespace

    //==========================================================================
    SocketHandle& SocketHandle::operator= (SocketHandle&& other) noexcept
    {
        // Without this guard, moving a handle into itself would close the socket it is about to
        // take over.
        if (this != &other)
        {
            close();
            fd = other.release();
        }

        return *this;
    }

    SocketHandle::Native SocketHandle::release() noexcept
    {
        // Returns the old value and leaves the handle invalid. The caller becomes the owner of the
        // returned socket.
        return std::exchange (fd, invalidNative);
    }

    void SocketHandle::close() noexcept
    {
        // The handle is released before closesocket, so it is already invalid. A second close()
        // finds invalidNative and does nothing.
        if (const auto old = release(); old != invalidNative)
            ::closesocket ((SOCKET) old);
    }

    void SocketHandle::shutdown() noexcept
    {
        // Stops sending and receiving in both directions but keeps the handle open; close() is
        // still needed to free it.
        if (isValid())
            ::shutdown ((SOCKET) fd, SD_BOTH);
    }

    std::optional<SocketAddress> localAddressOf (const SocketHandle& socket)
    {
        sockaddr_in local {};
        int length = sizeof (local);

        // Returns nullopt for an invalid handle, a failed getsockname, or an address family other
        // than IPv4.
        if (! socket.isValid()
            || ::getsockname (native (socket), reinterpret_cast<sockaddr*> (&local), &length) != 0
            || local.sin_family != AF_INET)
            return std::nullopt;

        return fromSocketAddress (local);
    }

    void resetOnClose (const SocketHandle& socket) noexcept
    {
        // Linger on with zero seconds makes closesocket drop unsent data and reset the connection
        // instead of closing it gracefully. The setsockopt result is not checked.
        const linger abortive { 1, 0 };
        ::setsockopt (native (socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*> (&abortive), sizeof (abortive));
    }

    bool requestReceiveBuffer (juce::DatagramSocket& socket, int bytes) noexcept
    {
        // The framework keeps its SOCKET in an int; -1 is its invalid socket.
        const int handle = socket.getRawSocketHandle();
        // Returns true only when the framework's handle is valid and setsockopt accepts the size.
        // The system may still adjust the size it grants. The handle is widened through
        // pointer_sized_int back to a SOCKET.
        return handle != -1
            && ::setsockopt ((SOCKET) (juce::pointer_sized_int) handle, SOL_SOCKET, SO_RCVBUF,
                             reinterpret_cast<const char*> (&bytes), sizeof (bytes)) == 0;
    }

    WaitResult waitUntilReadable (const SocketHandle& socket, int timeoutMs, const AbortCheck& abort)
    {
        // Turns the relative timeout into one absolute deadline for the wait.
        return waitFor (socket, Direction::read, deadlineAfter (timeoutMs), abort);
    }

    WaitResult waitUntilWritable (const SocketHandle& socket, int timeoutMs, const AbortCheck& abort)
    {
        return waitFor (socket, Direction::write, deadlineAfter (timeoutMs), abort);
    }

    //==========================================================================
    ConnectResult connectTcp (const juce::String& ipv4, int port, int timeoutMs, const AbortCheck& abort)
    {
        ConnectResult result;
        const auto address = parseIpv4 (ipv4);

        // A connect target needs a parsable address that isThisNetworkAddress does not flag, and a
        // port from 1 to 65535. Port 0 is allowed only when binding.
        if (! address.has_value() || isThisNetworkAddress (*address) || port < 1 || port > 65535)
        {
            result.status = ConnectStatus::invalidAddress;
            return result;
        }

        // An abort that is already pending returns before any socket is made.
        if (abort.requested())
        {
            result.status = ConnectStatus::aborted;
            return result;
        }

        // The deadline is fixed before the socket is created, so the setup time counts toward the
        // timeout.
        const auto deadline = deadlineAfter (timeoutMs);
        auto socket = newSocket (SOCK_STREAM);

        if (! socket.isValid())
        {
            // Only systemError is set; status keeps its default value.
            result.systemError = lastError();
            return result;
        }

        const auto remote = socketAddress (*address, port);

        // On a non-blocking socket connect normally fails with WSAEWOULDBLOCK while the connection
        // is in progress. A zero return means it connected at once, and the code skips straight to
        // connected.
        if (::connect (native (socket), reinterpret_cast<const sockaddr*> (&remote), sizeof (remote)) != 0)
        {
            const int started = lastError();

            // An immediate error, such as a refusal, is classified at once without waiting.
            if (! isRetryError (started))
            {
                result.systemError = started;
                result.status = connectStatusFor (started);
                return result;
            }

            // The socket becomes writable when the connect completes, or is marked in the error
            // set when it fails. In both cases the wait reports ready.
            switch (waitFor (socket, Direction::write, deadline, abort))
            {
                case WaitResult::ready:     break;
                case WaitResult::timedOut:  result.status = ConnectStatus::timedOut; return result;
                case WaitResult::aborted:   result.status = ConnectStatus::aborted;  return result;
                // As at creation, only systemError is recorded here and status keeps its default.
                case WaitResult::failed:    result.systemError = lastError();        return result;
            }

            // A failed connection wakes the wait through the error set; only
            // the pending socket error tells it from a connected one.
            int error = 0;
            int length = sizeof (error);

            // Example: a refused connection leaves WSAECONNREFUSED as the pending error, and
            // connectStatusFor turns it into ConnectStatus::refused.
            if (::getsockopt (native (socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*> (&error), &length) != 0)
            {
                result.systemError = lastError();
                return result;
            }

            if (error != 0)
            {
                result.systemError = error;
                result.status = connectStatusFor (error);
                return result;
            }
        }

        result.status = ConnectStatus::connected;
        result.socket = std::move (socket);
        return result;
    }

    SendResult sendAll (const SocketHandle& socket, const void* data, std::size_t size,
                        int timeoutMs, const AbortCheck& abort)
    {
        SendResult result;
        // One deadline covers the whole buffer, not each chunk.
        const auto deadline = deadlineAfter (timeoutMs);
        const auto* bytes = static_cast<const char*> (data);

        // With size 0 the loop never runs, and the result is ok with 0 bytes and no abort check.
        while (result.bytesSent < size)
        {
            if (abort.requested())
            {
                result.status = IoStatus::aborted;
                return result;
            }

            // No signal to fear here: a peer that has gone gives an error.
            const int sent = ::send (native (socket), bytes + result.bytesSent, chunkLength (size - result.bytesSent), 0);

            // A partial send advances bytesSent and loops for the rest. On any failure, bytesSent
            // still reports how much went out.
            if (sent > 0)
            {
                result.bytesSent += (std::size_t) sent;
                continue;
            }

            // A zero return is treated like would-block, so the loop waits for the socket to
            // become writable instead of spinning.
            const int error = sent == SOCKET_ERROR ? lastError() : WSAEWOULDBLOCK;

            if (isRetryError (error))
            {
                // On timeout, abort or a failed wait, the result returns with the bytes already
                // sent and the status that waitOrRecord set.
                if (! waitOrRecord (socket, Direction::write, deadline, abort, result))
                    return result;

                continue;
            }

            result.systemError = error;
            result.status = isResetError (error) ? IoStatus::reset : IoStatus::failed;
            return result;
        }

        result.status = IoStatus::ok;
        return result;
    }

    ReceiveResult receiveSome (const SocketHandle& socket, void* buffer, std::size_t capacity,
                               int timeoutMs, const AbortCheck& abort)
    {
        ReceiveResult result;
        // One deadline covers every wakeup that turns out to have no data.
        const auto deadline = deadlineAfter (timeoutMs);

        for (;;)
        {
            // The wait comes before recv, so even a capacity of 0 waits until the socket is
            // readable.
            if (! waitOrRecord (socket, Direction::read, deadline, abort, result))
                return result;

            // Returns after the first successful recv. The buffer may be only partly filled.
            const int received = ::recv (native (socket), static_cast<char*> (buffer), chunkLength (capacity), 0);

            if (received > 0)
            {
                result.status = IoStatus::ok;
                result.bytesReceived = (std::size_t) received;
                return result;
            }

            if (received == 0)
            {
                // recv returns 0 both when nothing was asked for and when the peer closed
                // gracefully. Only a nonzero capacity makes 0 mean closed.
                result.status = capacity == 0 ? IoStatus::ok : IoStatus::closed;
                return result;
            }

            const int error = lastError();

            if (isRetryError (error))
                continue;   // woken without data; the deadline still holds

            result.systemError = error;
            result.status = isResetError (error) ? IoStatus::reset : IoStatus::failed;
            return result;
        }
    }

    //==========================================================================
    OpenResult listenTcp (const juce::String& localIpv4, int port, int backlog)
    {
        // Unlike connectTcp, port 0 is accepted here so that the system can choose the port.
        const auto address = parseLocalAddress (localIpv4);

        if (! address.has_value() || port < 0 || port > 65535)
            return openFailure (OpenStatus::invalidAddress);

        auto socket = newSocket (SOCK_STREAM);

        if (! socket.isValid())
            return openFailure (OpenStatus::socketError, lastError());

        // On Windows address reuse would let another program take over a
        // port we listen on; connections of an earlier listener that linger
        // do not hold the port here, so exclusive use is asked for instead.
        if (! setFlag (socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE))
            return openFailure (OpenStatus::optionFailed, lastError());

        // bindSocket reports the actual port, including the one the system chose for port 0.
        auto result = bindSocket (std::move (socket), *address, port);

        // A negative backlog is clamped to 0. Listen runs only after a successful bind. On
        // failure, openFailure builds a new result, so the bound socket is not handed back.
        if (result.ok() && ::listen (native (result.socket), std::max (0, backlog)) != 0)
            return openFailure (OpenStatus::listenFailed, lastError());

        return result;
    }

    AcceptResult acceptTcp (const SocketHandle& listener, int timeoutMs, const AbortCheck& abort)
    {
        AcceptResult result;
        // One deadline covers every accept attempt, including those skipped after a connection
        // vanished.
        const auto deadline = deadlineAfter (timeoutMs);

        for (;;)
        {
            // A pending connection makes a listening socket readable.
            if (! waitOrRecord (listener, Direction::read, deadline, abort, result))
                return result;

            sockaddr_in peer {};
            int length = sizeof (peer);
            SocketHandle accepted ((SocketHandle::Native) ::accept (native (listener), reinterpret_cast<sockaddr*> (&peer), &length));

            // The accepted socket goes through prepare too, so it is non-blocking and not
            // inheritable, like every other socket here.
            if (accepted.isValid() && prepare (native (accepted)))
            {
                result.status = IoStatus::ok;
                result.socket = std::move (accepted);
                result.peer = fromSocketAddress (peer);
                return result;
            }

            // Read immediately, while it still belongs to the failed accept or prepare.
            const int error = lastError();

            // A connection that went away before we took it is not our
            // failure: keep waiting for the next one.
            if (! accepted.isValid() && (isRetryError (error) || error == WSAECONNRESET || error == WSAECONNABORTED))
                continue;

            // Any other error ends the wait. A socket accepted but failing prepare also ends up
            // here.
            result.status = IoStatus::failed;
            result.systemError = error;
            return result;
        }
    }

    //==========================================================================
    OpenResult openUdp (const juce::String& localIpv4, int port, const UdpOptions& options)
    {
        // Port 0 asks the system for a free port, which bindSocket reports back.
        const auto address = parseLocalAddress (localIpv4);

        if (! address.has_value() || port < 0 || port > 65535)
            return openFailure (OpenStatus::invalidAddress);

        auto socket = newSocket (SOCK_DGRAM);

        if (! socket.isValid())
            return openFailure (OpenStatus::socketError, lastError());

        // The options are applied only when asked for. Because of short-circuiting, the first
        // option that fails decides the error returned.
        if ((options.reuseAddress && ! setFlag (socket, SOL_SOCKET, SO_REUSEADDR))
            || (options.broadcast && ! setFlag (socket, SOL_SOCKET, SO_BROADCAST)))
            return openFailure (OpenStatus::optionFailed, lastError());

        // Windows reports a port-unreachable answer to an earlier datagram as
        // a reset on the next receive; a receiver has no use for it. Older
        // systems without the option report it anyway, which the receive
        // skips as well.
        BOOL reportResets = FALSE;
        // WSAIoctl requires somewhere to write its output byte count. The value is never read.
        DWORD unused = 0;
        ::WSAIoctl (native (socket), SIO_UDP_CONNRESET, &reportResets, sizeof (reportResets), nullptr, 0,
                    &unused, nullptr, nullptr);

        // Binding comes last, after the options and the reset setting are in place.
        return bindSocket (std::move (socket), *address, port);
    }

    SendResult sendDatagram (const SocketHandle& socket, juce::uint32 address, int port,
                             const void* data, std::size_t size, int timeoutMs)
    {
        SendResult result;

        // The same address and port rules as connectTcp: port 0 and addresses that
        // isThisNetworkAddress flags are refused before any send.
        if (isThisNetworkAddress (address) || port < 1 || port > 65535)
        {
            result.status = IoStatus::invalidAddress;
            return result;
        }

        // One deadline covers every retry of this single datagram.
        const auto deadline = deadlineAfter (timeoutMs);
        const auto remote = socketAddress (address, port);

        for (;;)
        {
            // The whole datagram goes out in one sendto. A size above INT_MAX is clamped, so
            // bytesSent may be smaller than size.
            const int sent = ::sendto (native (socket), static_cast<const char*> (data), chunkLength (size), 0,
                                       reinterpret_cast<const sockaddr*> (&remote), sizeof (remote));

            // A return of 0 is a sent empty datagram, reported as ok.
            if (sent != SOCKET_ERROR)
            {
                result.status = IoStatus::ok;
                result.bytesSent = (std::size_t) sent;
                return result;
            }

            const int error = lastError();

            // sendDatagram takes no abort check from its caller, so a default-constructed
            // AbortCheck is passed. If the wait does not report ready, the original retry error
            // falls through.
            if (isRetryError (error) && waitFor (socket, Direction::write, deadline, {}) == WaitResult::ready)
                continue;

            result.systemError = error;
            // A retry error that the wait could not clear is reported as timedOut. Any other error
            // is reported as failed.
            result.status = isRetryError (error) ? IoStatus::timedOut : IoStatus::failed;
            return result;
        }
    }

    SendResult sendDatagram (const SocketHandle& socket, const juce::String& ipv4, int port,
                             const void* data, std::size_t size, int timeoutMs)
    {
        // Parses the text, then hands over to the numeric overload, which does the port and
        // address checks.
        if (const auto address = parseIpv4 (ipv4))
            return sendDatagram (socket, *address, port, data, size, timeoutMs);

        SendResult result;
        result.status = IoStatus::invalidAddress;
        return result;
    }

    DatagramResult receiveDatagram (const SocketHandle& socket, void* buffer, std::size_t capacity,
                                    int timeoutMs, const AbortCheck& abort)
    {
        DatagramResult result;
        // One deadline covers every wakeup that brings no datagram and every skipped reset.
        const auto deadline = deadlineAfter (timeoutMs);

        for (;;)
        {
            if (! waitOrRecord (socket, Direction::read, deadline, abort, result))
                return result;

            sockaddr_in sender {};
            int length = sizeof (sender);
            // recvfrom fills `sender` with the address and port the datagram came from.
            const int received = ::recvfrom (native (socket), static_cast<char*> (buffer), chunkLength (capacity), 0,
                                             reinterpret_cast<sockaddr*> (&sender), &length);

            // Unlike TCP, a return of 0 here is an empty datagram, reported as ok with size 0. It
            // does not mean the peer closed.
            if (received != SOCKET_ERROR)
            {
                result.status = IoStatus::ok;
                result.size = (std::size_t) received;
                result.sender = fromSocketAddress (sender);
                return result;
            }

            const int error = lastError();

            // A datagram longer than the buffer: the buffer holds its start
            // and the rest is gone.
            if (error == WSAEMSGSIZE)
            {
                // Example: a 1500-byte datagram received into a 512-byte buffer gives size 512 and
                // truncated set to true.
                result.status = IoStatus::ok;
                result.size = capacity;
                result.truncated = true;
                result.sender = fromSocketAddress (sender);
                return result;
            }

            // Woken without a datagram, or a reset left over from an earlier
            // send, which is no concern of a receiver: keep waiting.
            if (isRetryError (error) || error == WSAECONNRESET)
                continue;

            // Any error other than retry, reset or truncation ends the receive.
            result.status = IoStatus::failed;
            result.systemError = error;
            return result;
        }
    }
} // namespace Platform
