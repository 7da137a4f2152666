/*
 * Socket clients for tests: a TCP connect bounded by poll, an HTTP exchange that reads until
 * close, error, silence or a total limit, and a UDP socket with timed receives. Sockets are
 * created non-blocking, and every wait goes through poll with a timeout. Deadlines use the steady
 * clock, and remaining turns a deadline into a poll timeout that is never negative.
 */
#include "PlainClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PlainClient
{
    namespace
    {
        sockaddr_in endpoint (const std::string& address, int port)
        {
            sockaddr_in result {};
            result.sin_family = AF_INET;
            result.sin_port = htons (static_cast<uint16_t> (port));
            inet_pton (AF_INET, address.c_str(), &result.sin_addr);
            return result;
        }

        // The value is clamped to 0 because a negative poll timeout waits forever, while 0 returns
        // at once.
        int remaining (Clock::time_point deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            return left > 0 ? static_cast<int> (left) : 0;
        }

        // A connected, blocking TCP socket, or -1 with the errno in `error`.
        int connectTcp (const std::string& address, int port, const std::string& from, int timeoutMs, int& error)
        {
            // Non-blocking, so connect returns EINPROGRESS at once and the wait can be bounded by
            // timeoutMs.
            const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

            if (fd < 0)
            {
                error = errno;
                return -1;
            }

            // With a source address, port 0 lets the kernel pick the local port.
            if (! from.empty())
            {
                const auto local = endpoint (from, 0);

                if (::bind (fd, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0)
                {
                    error = errno;
                    ::close (fd);
                    return -1;
                }
            }

            const auto remote = endpoint (address, port);
            // error doubles as the result. It stays 0 only when connect succeeds at once or the
            // socket reports no error after poll.
            error = 0;

            if (::connect (fd, reinterpret_cast<const sockaddr*> (&remote), sizeof (remote)) != 0)
            {
                if (errno != EINPROGRESS)
                {
                    error = errno;
                }
                else
                {
                    pollfd entry { fd, POLLOUT, 0 };

                    // Zero means nothing happened within timeoutMs. A poll failure is reported as
                    // ETIMEDOUT too.
                    if (::poll (&entry, 1, timeoutMs) <= 0)
                    {
                        error = ETIMEDOUT;
                    }
                    else
                    {
                        // A refused connect also polls writable: the socket
                        // error tells which it was.
                        socklen_t length = sizeof (error);
                        ::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    }
                }
            }

            if (error != 0)
            {
                ::close (fd);
                return -1;
            }

            return fd;
        }
    } // namespace

    std::string productRequest (const std::string& page, const std::string& host)
    {
        return "GET " + page + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    }

    HttpExchange exchange (const std::string& address, int port, const std::string& request, int silenceMs,
                           const std::string& from, int connectTimeoutMs, int totalLimitMs)
    {
        HttpExchange result;
        const int fd = connectTcp (address, port, from, connectTimeoutMs, result.connectError);

        if (fd < 0)
            return result;

        result.connected = true;
        const auto started = Clock::now();

        // MSG_NOSIGNAL makes a closed peer an error rather than a SIGPIPE to the test process. A
        // short send counts as failure.
        if (::send (fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t> (request.size()))
        {
            result.endError = errno;
            ::close (fd);
            return result;
        }

        // Bounded overall as well: no test waits longer than a minute here.
        const auto hardLimit = started + std::chrono::milliseconds (std::min (totalLimitMs, 60000));

        for (;;)
        {
            if (Clock::now() >= hardLimit)
            {
                result.endedByTimeLimit = true;
                break;
            }

            pollfd entry { fd, POLLIN, 0 };
            const int left = remaining (hardLimit);
            // Waits for the shorter of the two limits. For example, silenceMs 1500 with 800 ms
            // left polls for 800, and that timeout sets endedByTimeLimit; with 5000 ms left, the
            // same timeout sets endedBySilence.
            const int ready = ::poll (&entry, 1, std::min (silenceMs, left));

            if (ready == 0)
            {
                (silenceMs <= left ? result.endedBySilence : result.endedByTimeLimit) = true;
                break;
            }

            char buffer[4096];
            const ssize_t received = ::recv (fd, buffer, sizeof (buffer), 0);

            if (received < 0)
            {
                // EAGAIN after a ready poll, or an interrupted call, just polls again.
                if (errno == EAGAIN || errno == EINTR)
                    continue;

                result.endError = errno;
                break;
            }

            // Zero bytes means the peer closed: a clean end, with endError still 0.
            if (received == 0)
                break;

            ++result.reads;
            result.bytes.append (buffer, static_cast<std::size_t> (received));
        }

        result.elapsed = Clock::now() - started;
        ::close (fd);
        return result;
    }

    int connectResult (const std::string& address, int port, int timeoutMs)
    {
        // Only the errno matters here, so a connected socket is closed at once.
        int error = 0;
        const int fd = connectTcp (address, port, {}, timeoutMs, error);

        if (fd >= 0)
            ::close (fd);

        return error;
    }

    UdpSocket::~UdpSocket()
    {
        if (fd >= 0)
            ::close (fd);
    }

    // fd is stored before binding, so a failed bind still leaves it for the destructor to close.
    bool UdpSocket::bind (const std::string& address, int port, bool reuseAddress, bool broadcast)
    {
        fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

        if (fd < 0)
            return false;

        const int on = 1;

        if (reuseAddress)
            ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof (on));

        if (broadcast)
            ::setsockopt (fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof (on));

        const auto local = endpoint (address, port);
        return ::bind (fd, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) == 0;
    }

    bool UdpSocket::sendTo (const std::string& bytes, const std::string& address, int port)
    {
        const auto remote = endpoint (address, port);
        return ::sendto (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*> (&remote),
                         sizeof (remote))
            == static_cast<ssize_t> (bytes.size());
    }

    std::optional<Datagram> UdpSocket::receive (int timeoutMs, int* error)
    {
        // One deadline spans every retry, so EAGAIN or EINTR loops cannot stretch the wait past
        // timeoutMs.
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (true)
        {
            pollfd entry { fd, POLLIN, 0 };

            // A timeout or a poll failure gives nothing, and error is left untouched. It is
            // written only when recvfrom fails.
            if (::poll (&entry, 1, remaining (deadline)) <= 0)
                return std::nullopt;

            // 65536 bytes hold any IPv4 UDP datagram whole.
            char buffer[65536];
            sockaddr_in sender {};
            socklen_t length = sizeof (sender);
            const ssize_t received = ::recvfrom (fd, buffer, sizeof (buffer), 0,
                                                 reinterpret_cast<sockaddr*> (&sender), &length);

            if (received < 0)
            {
                if (errno == EAGAIN || errno == EINTR)
                    continue;

                if (error != nullptr)
                    *error = errno;

                return std::nullopt;
            }

            char text[INET_ADDRSTRLEN] = {};
            inet_ntop (AF_INET, &sender.sin_addr, text, sizeof (text));
            return Datagram { std::string (buffer, static_cast<std::size_t> (received)), text, ntohs (sender.sin_port) };
        }
    }

    std::optional<Datagram> UdpSocket::receiveFrom (const std::string& senderAddress, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (true)
        {
            // Each retry gets only the time left. The deadline check after a skipped datagram ends
            // the loop, because receive (0) would still poll once more.
            auto datagram = receive (remaining (deadline));

            if (! datagram.has_value() || datagram->fromAddress == senderAddress)
                return datagram;

            if (Clock::now() >= deadline)
                return std::nullopt;
        }
    }

    // Receives with a zero timeout until nothing is waiting, at most 100000 times.
    void UdpSocket::drain()
    {
        // Bounded: a sender that never pauses must not hold the test here.
        for (int i = 0; i < 100000 && receive (0).has_value(); ++i)
        {
        }
    }
} // namespace PlainClient
