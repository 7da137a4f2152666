// The parts of the interface list that are the same on every system: row
// comparison and the fixed table tests hand in. The system's own lister lives
// beside this file (NetworkInterfaces.cpp on Linux, windows/ on Windows).

#include "platform/NetworkInterfaces.h"

namespace Platform
{
    bool NetworkInterface::operator== (const NetworkInterface& other) const
    {
        return name == other.name && address == other.address && netmask == other.netmask
            && broadcast == other.broadcast && broadcastFromSystem == other.broadcastFromSystem
            && peer == other.peer && isUp == other.isUp && isLoopback == other.isLoopback
            && isPointToPoint == other.isPointToPoint;
    }

    FixedInterfaceLister::FixedInterfaceLister (std::optional<InterfaceTable> initialTable)
        : table (std::move (initialTable))
    {
    }

    void FixedInterfaceLister::setTable (std::optional<InterfaceTable> newTable)
    {
        const juce::ScopedLock sl (lock);
        table = std::move (newTable);
    }

    std::optional<InterfaceTable> FixedInterfaceLister::listIpv4Interfaces() const
    {
        const juce::ScopedLock sl (lock);
        return table;
    }
} // namespace Platform
