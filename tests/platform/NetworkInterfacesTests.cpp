/*
 * Checks how a getifaddrs-style linked list becomes an InterfaceTable of IPv4 rows, and how the
 * system and fixed listers hand such tables out. FakeSystemList builds the list by hand in storage
 * it owns. interfacesFromSystemList converts it, and the whole result is compared against rows
 * made by row(). canBroadcast then picks the rows that would get a discovery broadcast.
 */
#include <gtest/gtest.h>

#include "platform/NetworkInterfaces.h"
#include "platform/Sockets.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <ostream>
#include <string>

namespace Platform
{
    // Readable failures.
    void PrintTo (const NetworkInterface& row, std::ostream* out)
    {
        *out << row.name << " " << formatIpv4 (row.address) << "/" << formatIpv4 (row.netmask)
             << " brd " << formatIpv4 (row.broadcast) << (row.broadcastFromSystem ? " (system)" : " (computed)")
             << " peer " << formatIpv4 (row.peer) << (row.isUp ? " up" : " down")
             << (row.isLoopback ? " loopback" : "") << (row.isPointToPoint ? " point-to-point" : "");
    }
} // namespace Platform

namespace
{
    using namespace Platform;

    juce::uint32 ip (const char* text)
    {
        // Unparsable text gives 0, so a row built from bad text shows the all-zero address instead
        // of failing.
        return parseIpv4 (text).value_or (0);
    }

    // Only the fields given here are set; isLoopback, isPointToPoint and peer keep
    // NetworkInterface's defaults and are set afterwards where a case needs them.
    NetworkInterface row (const char* name, const char* address, const char* mask, const char* broadcast,
                          bool fromSystem, bool up = true)
    {
        NetworkInterface r;
        r.name = name;
        r.address = ip (address);
        r.netmask = ip (mask);
        r.broadcast = ip (broadcast);
        r.broadcastFromSystem = fromSystem;
        r.isUp = up;
        return r;
    }

    // A getifaddrs list built by hand, for interfaces this machine lacks.
    class FakeSystemList
    {
    public:
        struct Entry
        {
            const char* name;
            unsigned int flags;
            int family;             // of the address; AF_UNSPEC for an entry without one
            const char* address;
            const char* netmask;    // nullptr: none given
            const char* broadOrDst; // nullptr: none given
        };

        // nodes is sized once before linking, so the pointers taken with &nodes[i] never move.
        // Names and addresses live in deques because emplace_back on a deque leaves earlier
        // elements in place, which keeps every ifa_name and sockaddr pointer valid.
        explicit FakeSystemList (std::initializer_list<Entry> entries)
        {
            nodes.resize (entries.size());
            std::size_t i = 0;

            for (const auto& e : entries)
            {
                auto& node = nodes[i];
                names.emplace_back (e.name);
                node.ifa_name = names.back().data();
                node.ifa_flags = e.flags;
                // Entries with a family but no address text, such as the AF_PACKET and AF_INET6
                // ones, still get a sockaddr carrying only that family, which the converter has to
                // skip.
                node.ifa_addr = e.family == AF_UNSPEC ? nullptr : addressOf (e.family, e.address);
                node.ifa_netmask = e.netmask != nullptr ? addressOf (e.family, e.netmask) : nullptr;
                node.ifa_ifu.ifu_broadaddr = e.broadOrDst != nullptr ? addressOf (e.family, e.broadOrDst) : nullptr;
                // i is incremented before the comparison, so each node points at the next one and
                // the last node gets nullptr, which ends the list.
                node.ifa_next = ++i < nodes.size() ? &nodes[i] : nullptr;
            }
        }

        const ifaddrs* head() const { return nodes.empty() ? nullptr : nodes.data(); }

    private:
        sockaddr* addressOf (int family, const char* text)
        {
            // emplace_back value-initialises the storage, so for families other than AF_INET
            // everything after ss_family stays zero and text is never read.
            auto& storage = addresses.emplace_back();
            storage.ss_family = (sa_family_t) family;

            if (family == AF_INET)
            {
                sockaddr_in inet {};
                inet.sin_family = AF_INET;
                // The sockaddr holds network byte order, as getifaddrs gives it, while ip()
                // returns host order.
                inet.sin_addr.s_addr = htonl (ip (text));
                std::memcpy (&storage, &inet, sizeof (inet));
            }

            return reinterpret_cast<sockaddr*> (&storage);
        }

        std::vector<ifaddrs> nodes;
        std::deque<std::string> names;
        std::deque<sockaddr_storage> addresses;
    };

    constexpr unsigned int upBroadcast = IFF_UP | IFF_BROADCAST | IFF_RUNNING;

    TEST (PlatformInterfaceList, SystemEntriesBecomeRowsInTheirOrder)
    {
        const FakeSystemList list {
            { "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, AF_INET, "127.0.0.1", "255.0.0.0", nullptr },
            { "eth0", upBroadcast, AF_PACKET, nullptr, nullptr, nullptr },
            { "eth0", upBroadcast, AF_INET, "192.168.1.20", "255.255.255.0", "192.168.1.255" },
            { "eth0", upBroadcast, AF_INET6, nullptr, nullptr, nullptr },
            // A second address on the same interface, with the old all-zeros
            // host part as its broadcast: the system's value is kept.
            { "eth0", upBroadcast, AF_INET, "10.1.2.3", "255.255.0.0", "10.1.0.0" },
            // Brought up without a broadcast address ("ip addr add" without brd).
            { "veth1", upBroadcast, AF_INET, "172.16.5.1", "255.255.0.0", nullptr },
            { "veth2", upBroadcast, AF_INET, "172.17.0.1", "255.255.255.0", "0.0.0.0" },
            { "tun0", IFF_UP | IFF_POINTOPOINT | IFF_RUNNING, AF_INET, "10.8.0.2", "255.255.255.255", "10.8.0.1" },
            { "eth1", IFF_BROADCAST, AF_INET, "192.168.2.7", "255.255.255.0", "192.168.2.255" },
            { "wlan0", upBroadcast, AF_UNSPEC, nullptr, nullptr, nullptr },
            { "dummy0", IFF_UP, AF_INET, "10.9.9.9", nullptr, nullptr },
        };

        auto loopback = row ("lo", "127.0.0.1", "255.0.0.0", "127.255.255.255", false);
        loopback.isLoopback = true;

        auto tunnel = row ("tun0", "10.8.0.2", "255.255.255.255", "0.0.0.0", false);
        tunnel.isPointToPoint = true;
        tunnel.peer = ip ("10.8.0.1");

        const InterfaceTable expected {
            loopback,
            row ("eth0", "192.168.1.20", "255.255.255.0", "192.168.1.255", true),
            row ("eth0", "10.1.2.3", "255.255.0.0", "10.1.0.0", true),
            row ("veth1", "172.16.5.1", "255.255.0.0", "172.16.255.255", false),
            row ("veth2", "172.17.0.1", "255.255.255.0", "172.17.0.255", false),
            tunnel,
            row ("eth1", "192.168.2.7", "255.255.255.0", "192.168.2.255", true, false),
            row ("dummy0", "10.9.9.9", "255.255.255.255", "10.9.9.9", false),
        };

        const auto table = interfacesFromSystemList (list.head());
        EXPECT_EQ (table, expected);

        // Only real, working broadcast networks are worth a discovery request.
        juce::StringArray broadcastable;

        // lo, tun0 and the down eth1 are left out, while dummy0 is kept with its own address as
        // broadcast even though its flags lack IFF_BROADCAST.
        for (const auto& r : table)
            if (r.canBroadcast())
                broadcastable.add (r.name + " " + formatIpv4 (r.broadcast));

        EXPECT_EQ (broadcastable.joinIntoString (", "),
                   "eth0 192.168.1.255, eth0 10.1.0.0, veth1 172.16.255.255, veth2 172.17.0.255, dummy0 10.9.9.9");

        EXPECT_TRUE (interfacesFromSystemList (nullptr).empty());
    }

    // The test run's private network namespace holds loopback only.
    TEST (PlatformInterfaceList, ThisMachineInsideThePrivateNamespaceHasLoopbackOnly)
    {
        const auto table = InterfaceLister::system().listIpv4Interfaces();
        ASSERT_TRUE (table.has_value());

        auto loopback = row ("lo", "127.0.0.1", "255.0.0.0", "127.255.255.255", false);
        loopback.isLoopback = true;

        EXPECT_EQ (*table, InterfaceTable { loopback });
    }

    TEST (PlatformInterfaceList, TestsHandInTheirOwnTable)
    {
        FixedInterfaceLister lister;
        // A fresh FixedInterfaceLister reports a table that is present but empty, unlike the
        // nullopt set further down.
        ASSERT_TRUE (lister.listIpv4Interfaces().has_value());
        EXPECT_TRUE (lister.listIpv4Interfaces()->empty());

        const InterfaceTable twoSubnets {
            row ("veth-a", "10.20.0.1", "255.255.255.0", "10.20.0.255", true),
            row ("veth-b", "10.30.0.1", "255.255.0.0", "10.30.255.255", true),
        };

        lister.setTable (twoSubnets);
        // Reading back through an InterfaceLister reference checks the table as code holding only
        // the base type sees it.
        const InterfaceLister& asSeenBySweep = lister;
        EXPECT_EQ (asSeenBySweep.listIpv4Interfaces(), twoSubnets);

        lister.setTable (std::nullopt);
        EXPECT_FALSE (asSeenBySweep.listIpv4Interfaces().has_value()) << "an unreadable list";
    }
} // namespace
