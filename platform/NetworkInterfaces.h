#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

struct ifaddrs;

namespace Platform
{
    // One IPv4 address of one network interface, as discovery needs it.
    // Addresses are 32-bit values in host byte order (see Sockets.h for the
    // text forms).
    //
    // An interface with several IPv4 addresses gives one entry per address;
    // an interface without an IPv4 address gives none, since there is no
    // network of ours on it to ask.
    //
    // A point-to-point link (a VPN tunnel, a modem) has no broadcast domain:
    // the system reports the far end in the place where other interfaces
    // carry their broadcast address. Reading that as a broadcast address
    // would send discovery to one unrelated host, and address|~mask is
    // meaningless there (on the usual /32 it is our own address). Such an
    // entry is listed, marked, with its far end in `peer` and no broadcast
    // address, and `canBroadcast` is false.
    struct NetworkInterface
    {
        juce::String name;
        juce::uint32 address = 0;
        juce::uint32 netmask = 0;

        // The system's broadcast address for this network when it gives one
        // (`broadcastFromSystem`), otherwise address | ~netmask. 0 on a
        // point-to-point link.
        juce::uint32 broadcast = 0;
        bool broadcastFromSystem = false;

        juce::uint32 peer = 0;   // the far end of a point-to-point link, else 0

        bool isUp = false;
        bool isLoopback = false;
        bool isPointToPoint = false;

        // Whether a discovery broadcast on this entry can reach other hosts.
        bool canBroadcast() const noexcept { return isUp && ! isLoopback && ! isPointToPoint; }

        bool operator== (const NetworkInterface& other) const;
        bool operator!= (const NetworkInterface& other) const { return ! operator== (other); }
    };

    using InterfaceTable = std::vector<NetworkInterface>;

    // Where the discovery sweep learns the local networks. The product uses
    // the system's list; tests hand in tables of interfaces this machine
    // does not have.
    class InterfaceLister
    {
    public:
        virtual ~InterfaceLister() = default;

        // The IPv4 entries in the system's order, or nullopt when the list
        // cannot be read.
        virtual std::optional<InterfaceTable> listIpv4Interfaces() const = 0;

        // The list of this machine (getifaddrs), read afresh on every call.
        static InterfaceLister& system() noexcept;
    };

    // A lister that answers with the table it was given; nullopt stands for
    // a list that cannot be read. The table may be replaced while others
    // list from another thread.
    class FixedInterfaceLister final : public InterfaceLister
    {
    public:
        FixedInterfaceLister() = default;
        explicit FixedInterfaceLister (std::optional<InterfaceTable> initialTable);

        void setTable (std::optional<InterfaceTable> newTable);
        std::optional<InterfaceTable> listIpv4Interfaces() const override;

    private:
        juce::CriticalSection lock;
        std::optional<InterfaceTable> table { InterfaceTable {} };

        JUCE_DECLARE_NON_COPYABLE (FixedInterfaceLister)
    };

    // The entries of a getifaddrs list, in its order, by the rules above.
    // The system lister's whole reading; tests feed it lists of their own.
    InterfaceTable interfacesFromSystemList (const ifaddrs* list);
} // namespace Platform
