#include <winsock2.h>

#include "platform/Sockets.h"
#include "platform/WakeSignal.h"

#include <algorithm>

namespace Platform
{
    namespace
    {
        constexpr std::intptr_t noHandle = -1;

        bool hasPendingError (SOCKET socket) noexcept
        {
            int error = 0;
            int length = sizeof (error);
            return ::getsockopt (socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*> (&error), &length) != 0
                || error != 0;
        }
    } // namespace

    // Windows has no descriptor that select() can wait on beside a socket,
    // so the signal is a datagram socket of its own on loopback: raising it
    // sends it one byte, which is never read, so it stays readable.
    WakeSignal::WakeSignal() noexcept
        : handle (noHandle)
    {
        UdpOptions options;
        options.reuseAddress = false;
        auto opened = openUdp ("127.0.0.1", 0, options);

        if (opened.ok())
        {
            port = opened.port;
            handle = (std::intptr_t) opened.socket.release();
        }
    }

    WakeSignal::~WakeSignal()
    {
        if (handle != noHandle)
            ::closesocket ((SOCKET) handle);
    }

    void WakeSignal::raise() noexcept
    {
        if (handle == noHandle)
            return;

        const char one = 1;
        const auto self = [this]
        {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons ((u_short) port);
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            return address;
        }();

        // A full buffer already holds a byte: the signal is raised anyway.
        ::sendto ((SOCKET) handle, &one, 1, 0, reinterpret_cast<const sockaddr*> (&self), sizeof (self));
    }

    WakeSignal::Outcome WakeSignal::waitForReadable (int socketHandle, int timeoutMs) const noexcept
    {
        // The framework keeps its SOCKET in an int; -1 is its invalid socket.
        if (socketHandle == -1)
            return Outcome::failed;

        const auto socket = (SOCKET) (juce::pointer_sized_int) socketHandle;

        fd_set readable;
        fd_set failed;
        FD_ZERO (&readable);
        FD_ZERO (&failed);
        FD_SET (socket, &readable);
        FD_SET (socket, &failed);

        if (handle != noHandle)
            FD_SET ((SOCKET) handle, &readable);

        const int ms = std::max (0, timeoutMs);
        timeval timeout { ms / 1000, (ms % 1000) * 1000 };
        const int result = ::select (0, &readable, nullptr, &failed, &timeout);

        if (result == SOCKET_ERROR)
            return WSAGetLastError() == WSAEINTR ? Outcome::timedOut : Outcome::failed;

        if (handle != noHandle && FD_ISSET ((SOCKET) handle, &readable))
            return Outcome::woken;

        if (FD_ISSET (socket, &failed) || hasPendingError (socket))
            return Outcome::failed;

        return FD_ISSET (socket, &readable) ? Outcome::readable : Outcome::timedOut;
    }
} // namespace Platform
