/*
 * Converts a DeviceList to and from a ValueTree that holds one child per entry, each child
 * carrying that entry's DEVICE_IP and SERIAL properties.
 */
#include "modules/ksw_broadcast/DeviceList.h"

#include "modules/common/StateIdentifiers.h"

namespace KSW
{
    void writeDeviceList (juce::ValueTree& listTree, const DeviceList& list)
    {
        namespace ids = StateIdentifiers;

        // Old entries are cleared first, so the tree ends up holding exactly the entries in list.
        listTree.removeAllChildren (nullptr);

        for (const auto& entry : list)
        {
            juce::ValueTree child (ids::DEVICE_IP);
            child.setProperty (ids::DEVICE_IP, entry.ip, nullptr);
            child.setProperty (ids::SERIAL, entry.serial, nullptr);
            listTree.appendChild (child, nullptr);
        }
    }

    DeviceList readDeviceList (const juce::ValueTree& listTree)
    {
        namespace ids = StateIdentifiers;

        DeviceList list;

        // Children of any other type are skipped, and a missing property reads back as an empty
        // string.
        for (const auto& child : listTree)
            if (child.hasType (ids::DEVICE_IP))
                list.push_back ({ child[ids::DEVICE_IP].toString(), child[ids::SERIAL].toString() });

        return list;
    }
} // namespace KSW
