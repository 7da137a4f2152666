#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>

namespace simunit
{
    // Owns one file descriptor.
    class Fd
    {
    public:
        Fd() = default;
        explicit Fd (int descriptor) : fd (descriptor) {}
        ~Fd() { reset(); }

        Fd (Fd&& other) noexcept : fd (other.release()) {}
        Fd& operator= (Fd&& other) noexcept;

        Fd (const Fd&) = delete;
        Fd& operator= (const Fd&) = delete;

        int get() const { return fd; }
        bool valid() const { return fd >= 0; }
        int release();
        void reset (int descriptor = -1);

    private:
        int fd = -1;
    };

    // Dotted IPv4 text to an address; nothing for any other text. The
    // wildcard 0.0.0.0 is refused: connecting to it reaches this host.
    std::optional<in_addr> parseIPv4 (const std::string& text);

    std::string ipText (in_addr address);
    std::string endpointText (const sockaddr_in& endpoint);
    sockaddr_in makeEndpoint (in_addr address, std::uint16_t port);

    bool isLoopback (in_addr address);

    std::string errnoText (int error);

    bool setNonBlocking (int fd);

    // A non-blocking UDP socket bound to address:port.
    Fd openUdpSocket (in_addr address, std::uint16_t port, bool reuseAddress, bool allowBroadcast,
                      std::string& error);

    // A non-blocking TCP listener bound to address:port.
    Fd openListener (in_addr address, std::uint16_t port, int backlog, std::string& error);

    // The broadcast address of the network the address belongs to on this
    // host: 127.255.255.255 for loopback, the directed broadcast of the
    // interface network that holds the address, else 255.255.255.255.
    in_addr broadcastAddressFor (in_addr address);

    // Whether a datagram sent to `destination` was a broadcast, and if so
    // whether it reached the network that `unitAddress` belongs to through
    // the interface with index `interfaceIndex`.
    bool isBroadcastDestination (in_addr destination);
    bool broadcastReachesUnit (in_addr destination, int interfaceIndex, in_addr unitAddress);
} // namespace simunit
