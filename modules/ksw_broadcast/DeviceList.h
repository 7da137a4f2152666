#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <vector>

namespace KSW
{
    // One unit found on the network.
    struct DeviceListEntry
    {
        juce::String ip;       // IPv4 address text
        juce::String serial;

        bool operator== (const DeviceListEntry& other) const { return ip == other.ip && serial == other.serial; }
        bool operator!= (const DeviceListEntry& other) const { return ! operator== (other); }
    };

    // The units found, first found first. A plain value: it is copied
    // whenever it crosses threads, never shared.
    using DeviceList = std::vector<DeviceListEntry>;

    // Rebuilds a DEVICE_IP_LIST tree from `list`: every child is removed,
    // then one DEVICE_IP child per entry is appended in order, with its
    // DEVICE_IP and SERIAL set before it is appended, so that listeners never
    // see a half-filled entry. No undo. Message thread.
    void writeDeviceList (juce::ValueTree& listTree, const DeviceList& list);

    // The entries of a DEVICE_IP_LIST tree, in order.
    DeviceList readDeviceList (const juce::ValueTree& listTree);
} // namespace KSW
