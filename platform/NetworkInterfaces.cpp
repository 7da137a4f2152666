/*
 * Reads this machine's IPv4 interface list with getifaddrs and turns it into NetworkInterface
 * rows. The system lister takes the list, hands it to interfacesFromSystemList and then frees it,
 * so the returned table holds copied strings and numbers with no pointers into the freed list.
 * Each IPv4 entry gets its mask, its flags, and either a point-to-point peer or a broadcast
 * address.
 */
#include "platform/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace Platform
{
    namespace
    {
        std::optional<juce::uint32> ipv4Of (const sockaddr* address)
        {
            if (address == nullptr || address->sa_family != AF_INET)
                return std::nullopt;

            // The entry may not be aligned for sockaddr_in: copy, don't cast.
            sockaddr_in inet {};
            std::memcpy (&inet, address, sizeof (inet));
            return ntohl (inet.sin_addr.s_addr);
        }

        class SystemInterfaceLister final : public InterfaceLister
        {
        public:
            std::optional<InterfaceTable> listIpv4Interfaces() const override
            {
                ifaddrs* list = nullptr;

                // A failed read gives nullopt, not an empty table, so callers can tell an
                // unreadable list from one with no IPv4 entries.
                if (getifaddrs (&list) != 0)
                    return std::nullopt;

                auto table = interfacesFromSystemList (list);
                freeifaddrs (list);
                return table;
            }
        };
    } // namespace

    InterfaceLister& InterfaceLister::system() noexcept
    {
        static SystemInterfaceLister lister;
        return lister;
    }

    InterfaceTable interfacesFromSystemList (const ifaddrs* list)
    {
        InterfaceTable table;

        for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
        {
            const auto address = ipv4Of (entry->ifa_addr);

            if (! address.has_value())
                continue;   // no address, or not IPv4

            NetworkInterface row;
            // A missing name becomes an empty string instead of a null pointer handed to fromUTF8.
            row.name = juce::String::fromUTF8 (entry->ifa_name != nullptr ? entry->ifa_name : "");
            row.address = *address;
            // A missing mask is read as a host-only network.
            row.netmask = ipv4Of (entry->ifa_netmask).value_or (0xffffffffu);
            row.isUp = (entry->ifa_flags & IFF_UP) != 0;
            row.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            row.isPointToPoint = (entry->ifa_flags & IFF_POINTOPOINT) != 0;

            if (row.isPointToPoint)
            {
                // ifa_dstaddr shares its place with ifa_broadaddr.
                row.peer = ipv4Of (entry->ifa_dstaddr).value_or (0);
            }
            else if (const auto fromSystem = (entry->ifa_flags & IFF_BROADCAST) != 0 ? ipv4Of (entry->ifa_broadaddr)
                                                                                     : std::nullopt;
                     fromSystem.has_value() && *fromSystem != 0)
            {
                row.broadcast = *fromSystem;
                row.broadcastFromSystem = true;
            }
            else
            {
                row.broadcast = row.address | ~row.netmask;
            }

            table.push_back (std::move (row));
        }

        return table;
    }
} // namespace Platform
