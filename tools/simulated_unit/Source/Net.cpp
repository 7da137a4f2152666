/*
 * Wraps the POSIX socket calls the simulator needs for IPv4. Fd owns one descriptor and closes it
 * on reset or destruction. The open functions return non-blocking bound sockets, or an invalid Fd
 * with a message in error. The broadcast helpers walk the host's up IPv4 interface addresses
 * through getifaddrs and compare addresses against each network's directed broadcast address.
 * Addresses stay in network byte order inside in_addr and are converted to host order only for
 * mask arithmetic.
 */
#include "Net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simunit
{
    Fd& Fd::operator= (Fd&& other) noexcept
    {
        // Without this check, self-assignment would close the descriptor it is meant to keep.
        if (this != &other)
            reset (other.release());

        return *this;
    }

    int Fd::release()
    {
        const int old = fd;
        fd = -1;
        return old;
    }

    void Fd::reset (int descriptor)
    {
        if (fd >= 0)
            ::close (fd);

        fd = descriptor;
    }

    std::optional<in_addr> parseIPv4 (const std::string& text)
    {
        in_addr address {};

        if (text.empty() || inet_pton (AF_INET, text.c_str(), &address) != 1)
            return std::nullopt;

        if (address.s_addr == htonl (INADDR_ANY))
            return std::nullopt;

        return address;
    }

    std::string ipText (in_addr address)
    {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop (AF_INET, &address, text, sizeof (text));
        return text;
    }

    std::string endpointText (const sockaddr_in& endpoint)
    {
        return ipText (endpoint.sin_addr) + ":" + std::to_string (ntohs (endpoint.sin_port));
    }

    sockaddr_in makeEndpoint (in_addr address, std::uint16_t port)
    {
        sockaddr_in endpoint {};
        endpoint.sin_family = AF_INET;
        endpoint.sin_addr = address;
        endpoint.sin_port = htons (port);
        return endpoint;
    }

    bool isLoopback (in_addr address)
    {
        return (ntohl (address.s_addr) >> 24) == 127;
    }

    std::string errnoText (int error)
    {
        return std::strerror (error);
    }

    bool setNonBlocking (int fd)
    {
        const int flags = ::fcntl (fd, F_GETFL, 0);
        // The current flags are read first so that adding O_NONBLOCK keeps the other flags.
        return flags >= 0 && ::fcntl (fd, F_SETFL, flags | O_NONBLOCK) == 0;
    }

    namespace
    {
        Fd newSocket (int type, std::string& error)
        {
            // The socket is created non-blocking and close-on-exec in a single call.
            Fd fd (::socket (AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));

            if (! fd.valid())
                error = "socket: " + errnoText (errno);

            return fd;
        }

        bool enable (int fd, int level, int option)
        {
            const int on = 1;
            return ::setsockopt (fd, level, option, &on, sizeof (on)) == 0;
        }

        bool bindTo (int fd, in_addr address, std::uint16_t port, std::string& error)
        {
            const auto endpoint = makeEndpoint (address, port);

            if (::bind (fd, reinterpret_cast<const sockaddr*> (&endpoint), sizeof (endpoint)) != 0)
            {
                error = "bind " + endpointText (endpoint) + ": " + errnoText (errno);
                return false;
            }

            return true;
        }

        // Calls `visit` with (address, netmask, interface index) of every
        // IPv4 address of this host's interfaces that are up.
        template <typename Visitor>
        void forEachInterfaceAddress (Visitor&& visit)
        {
            ifaddrs* list = nullptr;

            // If the interface list cannot be read, visit is never called and callers keep their
            // default result.
            if (getifaddrs (&list) != 0)
                return;

            for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
            {
                if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr
                    || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0)
                    continue;

                const auto address = reinterpret_cast<const sockaddr_in*> (entry->ifa_addr)->sin_addr;
                const auto mask = reinterpret_cast<const sockaddr_in*> (entry->ifa_netmask)->sin_addr;

                // A true return from visit ends the walk early; the list is still freed below.
                if (visit (address, mask, static_cast<int> (if_nametoindex (entry->ifa_name))))
                    break;
            }

            freeifaddrs (list);
        }

        std::uint32_t hostOrder (in_addr address) { return ntohl (address.s_addr); }
    } // namespace

    Fd openUdpSocket (in_addr address, std::uint16_t port, bool reuseAddress, bool allowBroadcast,
                      std::string& error)
    {
        Fd fd = newSocket (SOCK_DGRAM, error);

        if (! fd.valid())
            return fd;

        if (reuseAddress)
            enable (fd.get(), SOL_SOCKET, SO_REUSEADDR);

        if (allowBroadcast)
            enable (fd.get(), SOL_SOCKET, SO_BROADCAST);

        // On a failed bind, fd's destructor closes the socket, and the caller gets an invalid Fd
        // with error set.
        if (! bindTo (fd.get(), address, port, error))
            return Fd();

        return fd;
    }

    Fd openListener (in_addr address, std::uint16_t port, int backlog, std::string& error)
    {
        Fd fd = newSocket (SOCK_STREAM, error);

        if (! fd.valid())
            return fd;

        // A unit that comes back must get its port again at once, even with
        // connections of its previous life still in TIME_WAIT.
        enable (fd.get(), SOL_SOCKET, SO_REUSEADDR);

        if (! bindTo (fd.get(), address, port, error))
            return Fd();

        // On a failed listen, the bound socket is closed as fd goes out of scope.
        if (::listen (fd.get(), backlog) != 0)
        {
            error = "listen: " + errnoText (errno);
            return Fd();
        }

        return fd;
    }

    in_addr broadcastAddressFor (in_addr address)
    {
        in_addr result {};

        if (isLoopback (address))
        {
            result.s_addr = htonl (0x7FFFFFFFu);
            return result;
        }

        result.s_addr = htonl (INADDR_BROADCAST);

        forEachInterfaceAddress ([&] (in_addr local, in_addr mask, int)
        {
            const auto m = hostOrder (mask);

            if (m == 0xFFFFFFFFu || (hostOrder (local) & m) != (hostOrder (address) & m))
                return false;

            result.s_addr = htonl ((hostOrder (local) & m) | ~m);
            return true;
        });

        return result;
    }

    bool isBroadcastDestination (in_addr destination)
    {
        const auto d = hostOrder (destination);

        if (d == INADDR_BROADCAST)
            return true;

        bool found = false;

        forEachInterfaceAddress ([&] (in_addr local, in_addr mask, int)
        {
            const auto m = hostOrder (mask);
            // The destination matches the directed broadcast of an up interface regardless of that
            // interface's index. The walk stops at the first match.
            found = m != 0xFFFFFFFFu && d == ((hostOrder (local) & m) | ~m);
            return found;
        });

        return found;
    }

    bool broadcastReachesUnit (in_addr destination, int interfaceIndex, in_addr unitAddress)
    {
        const auto d = hostOrder (destination);
        const auto u = hostOrder (unitAddress);
        bool reaches = false;

        // The unit hears a broadcast when its address lies in a network of
        // the interface the datagram came in on, and the datagram was sent
        // to that network's broadcast address or to 255.255.255.255.
        forEachInterfaceAddress ([&] (in_addr local, in_addr mask, int index)
        {
            // Only networks on the receiving interface count, so a unit on another interface's
            // network does not hear the datagram.
            if (index != interfaceIndex)
                return false;

            const auto m = hostOrder (mask);
            const auto network = hostOrder (local) & m;

            if ((u & m) != network)
                return false;

            reaches = d == INADDR_BROADCAST || d == (network | ~m);
            return reaches;
        });

        return reaches;
    }
} // namespace simunit
