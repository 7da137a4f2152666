/*
 * Provides owned, non-blocking IPv4 sockets for TCP connect, listen and accept, for stream send
 * and receive, and for UDP send and receive, each reporting its outcome in a result struct instead
 * of throwing. Every blocking step goes through waitFor, which polls in slices of at most
 * AbortCheck::pollSliceMs against one deadline fixed at the start of each public call, so a single
 * timeout bounds the whole operation and the abort check is seen between slices. Sockets come from
 * newSocket and travel as SocketHandle values that move into results; a failing path lets its
 * handle go out of scope, which closes it. connectTcp, listenTcp and openUdp check address and
 * port before making any socket, and errno values are sorted into status enums by isResetError,
 * isRetryError and connectStatusFor, with the raw errno kept in systemError.
 */
#include "platform/Sockets.h"

#include "platform/Deadline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform
{
    namespace
    {

        // Converts host-order address and port to the network byte order a sockaddr_in needs; the
        // port is narrowed to 16 bits, so callers check 0..65535 first.
        sockaddr_in socketAddress (juce::uint32 address, int port) noexcept
        {
            sockaddr_in result {};
            result.sin_family = AF_INET;
            result.sin_port = htons ((uint16_t) port);
            result.sin_addr.s_addr = htonl (address);
            return result;
        }

        // Inverse of socketAddress: values come back in host order, so an address read from the
        // system compares equal to one from parseIpv4.
        SocketAddress fromSocketAddress (const sockaddr_in& address) noexcept
        {
            return { ntohl (address.sin_addr.s_addr), (int) ntohs (address.sin_port) };
        }

        // Bind addresses: "" and "0.0.0.0" stand for every local address.
        std::optional<juce::uint32> parseLocalAddress (const juce::String& text)
        {
            if (text.isEmpty())
                return juce::uint32 { INADDR_ANY };

            return parseIpv4 (text);
        }

        // The deadline is tested only after each poll, so a deadline already passed still gets one
        // poll, and a socket ready at that moment is reported ready rather than timed out.
        WaitResult waitFor (const SocketHandle& socket, short events, SteadyClock::time_point deadline,
                            const AbortCheck& abort)
        {
            if (! socket.isValid())
                return WaitResult::failed;

            for (;;)
            {
                if (abort.requested())
                    return WaitResult::aborted;

                pollfd entry {};
                entry.fd = socket.get();
                entry.events = events;

                // Each poll lasts at most pollSliceMs (50 ms), so a 2000 ms wait looks at the
                // abort check about forty times rather than once.
                const int slice = std::min (msUntil (deadline), AbortCheck::pollSliceMs);
                const int result = ::poll (&entry, 1, slice);

                if (result > 0)
                {
                    // POLLNVAL means the descriptor is not open, so waiting longer cannot help.
                    if ((entry.revents & POLLNVAL) != 0)
                        return WaitResult::failed;

                    // An error or hang-up counts as ready: the call that
                    // follows reads the reason.
                    if ((entry.revents & (events | POLLERR | POLLHUP)) != 0)
                        return WaitResult::ready;
                }
                else if (result < 0 && errno != EINTR)
                {
                    // EINTR only restarts the loop; any other poll error ends the wait with errno
                    // still set for waitOrRecord to read.
                    return WaitResult::failed;
                }

                // Reached after an empty slice, an interrupted poll or an event that was not asked
                // for; only the overall deadline ends the loop here.
                if (SteadyClock::now() >= deadline)
                    return WaitResult::timedOut;
            }
        }

        // Errors meaning the connection is gone; sendAll and receiveUntil report them as
        // IoStatus::reset instead of failed.
        bool isResetError (int error) noexcept
        {
            return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ECONNABORTED;
        }

        // Errors after which the same call may succeed later; callers wait and try again within
        // their deadline.
        bool isRetryError (int error) noexcept
        {
            return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
        }

        // Used both for an immediate connect failure and for the deferred error read through
        // SO_ERROR, so both paths classify errors alike.
        ConnectStatus connectStatusFor (int error) noexcept
        {
            switch (error)
            {
                case ECONNREFUSED:  return ConnectStatus::refused;
                case ENETUNREACH:
                case EHOSTUNREACH:
                case ENETDOWN:
                case EHOSTDOWN:     return ConnectStatus::unreachable;
                case ETIMEDOUT:     return ConnectStatus::timedOut;
                default:            return ConnectStatus::socketError;
            }
        }

        // Non-blocking, so connect returns at once with EINPROGRESS; close-on-exec, so a started
        // child process does not inherit the descriptor. On failure the handle is invalid and
        // errno is set.
        SocketHandle newSocket (int type) noexcept
        {
            return SocketHandle (::socket (AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        }

        bool setFlag (const SocketHandle& socket, int level, int option) noexcept
        {
            // The kernel wants an int here; a shorter value is rejected.
            const int enabled = 1;
            // True only on success; errno is left for the caller to store as systemError.
            return ::setsockopt (socket.get(), level, option, &enabled, sizeof (enabled)) == 0;
        }

        // Takes the socket by value: on a bind failure it is closed when this returns, and on
        // success it moves into the result.
        OpenResult bindSocket (SocketHandle socket, juce::uint32 address, int port)
        {
            OpenResult result;
            const auto local = socketAddress (address, port);

            if (::bind (socket.get(), reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0)
            {
                result.status = OpenStatus::bindFailed;
                result.systemError = errno;
                return result;
            }

            // With port 0 the system picks the port and getsockname reports it, so a request for 0
            // may come back as, say, 50123; if that lookup fails the requested port is reported
            // instead.
            const auto bound = localAddressOf (socket);
            result.status = OpenStatus::ok;
            result.port = bound.has_value() ? bound->port : port;
            result.socket = std::move (socket);
            return result;
        }

        // A result with no socket and port 0; the error defaults to 0 for failures that set no
        // errno, such as invalidAddress.
        OpenResult openFailure (OpenStatus status, int error = 0)
        {
            OpenResult result;
            result.status = status;
            result.systemError = error;
            return result;
        }

        // Waits for `events`; when the wait ends any other way than ready,
        // records why in `result` (a send, receive or accept result) and
        // returns false.
        template <typename Result>
        bool waitOrRecord (const SocketHandle& socket, short events, SteadyClock::time_point deadline,
                           const AbortCheck& abort, Result& result)
        {
            switch (waitFor (socket, events, deadline, abort))
            {
                case WaitResult::ready:     return true;
                case WaitResult::timedOut:  result.status = IoStatus::timedOut; return false;
                case WaitResult::aborted:   result.status = IoStatus::aborted;  return false;
                case WaitResult::failed:    result.status = IoStatus::failed;   result.systemError = errno; return false;
            }

            // Reached only if waitFor returns a value outside its four cases.
            return false;
        }
    } // namespace

    //==========================================================================
    SocketHandle& SocketHandle::operator= (SocketHandle&& other) noexcept
    {
        // The self check keeps a self-move from closing the descriptor it is meant to keep.
        if (this != &other)
        {
            close();
            fd = other.release();
        }

        return *this;
    }

    SocketHandle::Native SocketHandle::release() noexcept
    {
        // Leaves invalidNative behind, so the destructor or a later close does nothing.
        return std::exchange (fd, invalidNative);
    }

    void SocketHandle::close() noexcept
    {
        // Never retried on EINTR: on Linux the descriptor is gone either way,
        // and a retry could close a descriptor another thread just opened.
        if (const auto old = release(); old != invalidNative)
            ::close (old);
    }

    // Unlike close, the descriptor stays owned and valid, so it is still closed exactly once, by
    // close or the destructor.
    void SocketHandle::shutdown() noexcept
    {
        if (isValid())
            ::shutdown (fd, SHUT_RDWR);
    }

    // Nullopt for an invalid handle, a failing getsockname, or a socket that is not IPv4.
    std::optional<SocketAddress> localAddressOf (const SocketHandle& socket)
    {
        sockaddr_in local {};
        socklen_t length = sizeof (local);

        if (! socket.isValid()
            || ::getsockname (socket.get(), reinterpret_cast<sockaddr*> (&local), &length) != 0
            || local.sin_family != AF_INET)
            return std::nullopt;

        return fromSocketAddress (local);
    }

    void resetOnClose (const SocketHandle& socket) noexcept
    {
        // Linger on with a zero timeout: close discards unsent data and sends a reset. A failing
        // setsockopt is ignored, which leaves the normal close.
        const linger abortive { 1, 0 };
        ::setsockopt (socket.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof (abortive));
    }

    // The system may grant a size other than `bytes`; only a missing handle or an outright refusal
    // gives false.
    bool requestReceiveBuffer (juce::DatagramSocket& socket, int bytes) noexcept
    {
        const int handle = socket.getRawSocketHandle();
        return handle >= 0 && ::setsockopt (handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof (bytes)) == 0;
    }

    WaitResult waitUntilReadable (const SocketHandle& socket, int timeoutMs, const AbortCheck& abort)
    {
        // The deadline is fixed here, so all poll slices together stay within timeoutMs.
        return waitFor (socket, POLLIN, deadlineAfter (timeoutMs), abort);
    }

    WaitResult waitUntilWritable (const SocketHandle& socket, int timeoutMs, const AbortCheck& abort)
    {
        return waitFor (socket, POLLOUT, deadlineAfter (timeoutMs), abort);
    }

    //==========================================================================
    ConnectResult connectTcp (const juce::String& ipv4, int port, int timeoutMs, const AbortCheck& abort)
    {
        ConnectResult result;
        const auto address = parseIpv4 (ipv4);

        // These checks run before any socket exists, so an invalid request sends nothing and uses
        // no descriptor.
        if (! address.has_value() || isThisNetworkAddress (*address) || port < 1 || port > 65535)
        {
            result.status = ConnectStatus::invalidAddress;
            return result;
        }

        if (abort.requested())
        {
            result.status = ConnectStatus::aborted;
            return result;
        }

        // One deadline for the whole connect, including the wait for the handshake below.
        const auto deadline = deadlineAfter (timeoutMs);
        auto socket = newSocket (SOCK_STREAM);

        if (! socket.isValid())
        {
            // Status stays at its default, socketError.
            result.systemError = errno;
            return result;
        }

        const auto remote = socketAddress (*address, port);

        if (::connect (socket.get(), reinterpret_cast<const sockaddr*> (&remote), sizeof (remote)) != 0)
        {
            // EINPROGRESS is the normal answer of a non-blocking connect; EINTR is treated the
            // same, since the attempt carries on and its outcome shows through the wait below.
            if (errno != EINPROGRESS && errno != EINTR)
            {
                result.systemError = errno;
                result.status = connectStatusFor (errno);
                return result;
            }

            switch (waitFor (socket, POLLOUT, deadline, abort))
            {
                case WaitResult::ready:     break;
                case WaitResult::timedOut:  result.status = ConnectStatus::timedOut; return result;
                case WaitResult::aborted:   result.status = ConnectStatus::aborted;  return result;
                // As with no socket, status stays socketError.
                case WaitResult::failed:    result.systemError = errno;              return result;
            }

            // A refused connection also wakes the wait as writable; only the
            // pending socket error tells the two apart.
            int error = 0;
            socklen_t length = sizeof (error);

            if (::getsockopt (socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            {
                result.systemError = errno;
                return result;
            }

            if (error != 0)
            {
                result.systemError = error;
                result.status = connectStatusFor (error);
                return result;
            }
        }

        // Also reached when connect succeeds at once, with no wait at all.
        result.status = ConnectStatus::connected;
        result.socket = std::move (socket);
        return result;
    }

    // One deadline covers every retry, so a peer that takes a little at a time cannot stretch the
    // send past timeoutMs. With size 0 the loop never runs and the result is ok without a system
    // call.
    SendResult sendAll (const SocketHandle& socket, const void* data, std::size_t size,
                        int timeoutMs, const AbortCheck& abort)
    {
        SendResult result;
        const auto deadline = deadlineAfter (timeoutMs);
        const auto* bytes = static_cast<const char*> (data);

        while (result.bytesSent < size)
        {
            if (abort.requested())
            {
                result.status = IoStatus::aborted;
                return result;
            }

            // MSG_NOSIGNAL: a peer that has gone must give an error here, not
            // a SIGPIPE that ends the host.
            const auto sent = ::send (socket.get(), bytes + result.bytesSent, size - result.bytesSent,
                                      MSG_NOSIGNAL | MSG_DONTWAIT);

            if (sent > 0)
            {
                // Partial sends are normal: of 10000 bytes the first call may take 6000, and the
                // next sends the remaining 4000 from offset 6000.
                result.bytesSent += (std::size_t) sent;
                continue;
            }

            // A return of 0 is treated like a full buffer: wait for room, then try again.
            const int error = sent < 0 ? errno : EAGAIN;

            if (isRetryError (error))
            {
                // On a time-out, abort or poll failure, bytesSent already counts what went out.
                if (! waitOrRecord (socket, POLLOUT, deadline, abort, result))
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

    namespace
    {
        // Waits first and reads afterwards, so the read runs only once data, an error or the end
        // of stream has been signalled.
        ReceiveResult receiveUntil (const SocketHandle& socket, void* buffer, std::size_t capacity,
                                    SteadyClock::time_point deadline, const AbortCheck& abort)
        {
            ReceiveResult result;

            for (;;)
            {
                if (! waitOrRecord (socket, POLLIN, deadline, abort, result))
                    return result;

                const auto received = ::recv (socket.get(), buffer, capacity, MSG_DONTWAIT);

                if (received > 0)
                {
                    result.status = IoStatus::ok;
                    result.bytesReceived = (std::size_t) received;
                    return result;
                }

                if (received == 0)
                {
                    // A zero-capacity read also returns 0 while the stream is open, so it counts
                    // as ok with no bytes rather than closed.
                    result.status = capacity == 0 ? IoStatus::ok : IoStatus::closed;
                    return result;
                }

                if (isRetryError (errno))
                    continue;   // woken without data; the deadline still holds

                result.systemError = errno;
                result.status = isResetError (errno) ? IoStatus::reset : IoStatus::failed;
                return result;
            }
        }
    } // namespace

    ReceiveResult receiveSome (const SocketHandle& socket, void* buffer, std::size_t capacity,
                               int timeoutMs, const AbortCheck& abort)
    {
        // The deadline is fixed here from timeoutMs, before the first wait.
        return receiveUntil (socket, buffer, capacity, deadlineAfter (timeoutMs), abort);
    }

    //==========================================================================
    OpenResult listenTcp (const juce::String& localIpv4, int port, int backlog)
    {
        const auto address = parseLocalAddress (localIpv4);

        // Unlike connect targets, port 0 is accepted here and asks for a system-chosen port.
        if (! address.has_value() || port < 0 || port > 65535)
            return openFailure (OpenStatus::invalidAddress);

        auto socket = newSocket (SOCK_STREAM);

        if (! socket.isValid())
            return openFailure (OpenStatus::socketError, errno);

        // Set before bind, where the option takes effect; errno from the failing setsockopt is
        // kept.
        if (! setFlag (socket, SOL_SOCKET, SO_REUSEADDR))
            return openFailure (OpenStatus::optionFailed, errno);

        auto result = bindSocket (std::move (socket), *address, port);

        // A negative backlog is clamped to 0. If listen fails, the bound socket inside `result` is
        // closed on return.
        if (result.ok() && ::listen (result.socket.get(), std::max (0, backlog)) != 0)
            return openFailure (OpenStatus::listenFailed, errno);

        return result;
    }

    AcceptResult acceptTcp (const SocketHandle& listener, int timeoutMs, const AbortCheck& abort)
    {
        AcceptResult result;
        // One deadline for the whole accept, kept across connections that vanish before they are
        // taken.
        const auto deadline = deadlineAfter (timeoutMs);

        for (;;)
        {
            if (! waitOrRecord (listener, POLLIN, deadline, abort, result))
                return result;

            sockaddr_in peer {};
            socklen_t length = sizeof (peer);
            // accept4 gives the new socket the same non-blocking and close-on-exec flags that
            // newSocket sets, in a single call.
            SocketHandle accepted (::accept4 (listener.get(), reinterpret_cast<sockaddr*> (&peer), &length,
                                              SOCK_NONBLOCK | SOCK_CLOEXEC));

            if (accepted.isValid())
            {
                result.status = IoStatus::ok;
                result.socket = std::move (accepted);
                result.peer = fromSocketAddress (peer);
                return result;
            }

            // A connection that went away before we took it is not our
            // failure: keep waiting for the next one.
            if (isRetryError (errno) || errno == ECONNABORTED)
                continue;

            // Any other error, such as running out of descriptors, ends the accept.
            result.status = IoStatus::failed;
            result.systemError = errno;
            return result;
        }
    }

    //==========================================================================
    OpenResult openUdp (const juce::String& localIpv4, int port, const UdpOptions& options)
    {
        const auto address = parseLocalAddress (localIpv4);

        if (! address.has_value() || port < 0 || port > 65535)
            return openFailure (OpenStatus::invalidAddress);

        auto socket = newSocket (SOCK_DGRAM);

        if (! socket.isValid())
            return openFailure (OpenStatus::socketError, errno);

        // Options are set before bind so that address reuse applies to it; the || stops at the
        // first failing option, so errno belongs to that option.
        if ((options.reuseAddress && ! setFlag (socket, SOL_SOCKET, SO_REUSEADDR))
            || (options.broadcast && ! setFlag (socket, SOL_SOCKET, SO_BROADCAST)))
            return openFailure (OpenStatus::optionFailed, errno);

        return bindSocket (std::move (socket), *address, port);
    }

    SendResult sendDatagram (const SocketHandle& socket, juce::uint32 address, int port,
                             const void* data, std::size_t size, int timeoutMs)
    {
        SendResult result;

        // The destination is checked before anything is sent.
        if (isThisNetworkAddress (address) || port < 1 || port > 65535)
        {
            result.status = IoStatus::invalidAddress;
            return result;
        }

        const auto deadline = deadlineAfter (timeoutMs);
        const auto remote = socketAddress (address, port);

        for (;;)
        {
            // Waits below use an empty abort check, so only timeoutMs ends a wait for buffer room.
            const auto sent = ::sendto (socket.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                                        reinterpret_cast<const sockaddr*> (&remote), sizeof (remote));

            // A datagram goes out whole or not at all, so a non-negative return is the entire
            // send.
            if (sent >= 0)
            {
                result.status = IoStatus::ok;
                result.bytesSent = (std::size_t) sent;
                return result;
            }

            const int error = errno;

            // Waits only on a retryable error; any other wait outcome, or any other error, ends
            // the loop below.
            if (isRetryError (error) && waitFor (socket, POLLOUT, deadline, {}) == WaitResult::ready)
                continue;

            result.systemError = error;
            // A retryable error whose wait did not end ready is reported as timedOut, keeping that
            // errno; every other error is failed.
            result.status = isRetryError (error) ? IoStatus::timedOut : IoStatus::failed;
            return result;
        }
    }

    SendResult sendDatagram (const SocketHandle& socket, const juce::String& ipv4, int port,
                             const void* data, std::size_t size, int timeoutMs)
    {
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
        // One deadline for the whole call, kept across wake-ups that bring no datagram.
        const auto deadline = deadlineAfter (timeoutMs);

        for (;;)
        {
            if (! waitOrRecord (socket, POLLIN, deadline, abort, result))
                return result;

            sockaddr_in sender {};
            socklen_t length = sizeof (sender);

            // MSG_TRUNC makes the call return the datagram's full length, so
            // a cut datagram can be told from one that fitted exactly.
            const auto received = ::recvfrom (socket.get(), buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                                              reinterpret_cast<sockaddr*> (&sender), &length);

            if (received >= 0)
            {
                result.status = IoStatus::ok;
                // With capacity 512, a 1500-byte datagram returns 1500, giving size 512 and
                // truncated true; an empty datagram gives size 0 and truncated false.
                result.size = std::min ((std::size_t) received, capacity);
                result.truncated = (std::size_t) received > capacity;
                result.sender = fromSocketAddress (sender);
                return result;
            }

            // Woken without a datagram (or an ICMP error left over from an
            // earlier send, which is no concern of a receiver): keep waiting.
            if (isRetryError (errno) || errno == ECONNREFUSED)
                continue;

            // Other errors end the call as failed; unlike the stream calls, none is classed as
            // reset.
            result.status = IoStatus::failed;
            result.systemError = errno;
            return result;
        }
    }
} // namespace Platform
