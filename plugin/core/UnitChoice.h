#pragma once

#include "modules/ksw_broadcast/DeviceList.h"

#include <optional>

namespace KSW::UnitChoice
{
    // The two ways a reconnect attempt picks one unit from a list of
    // candidates, keyed on the serial of the unit whose settings the
    // instance holds ("held"). Serials are compared byte for byte.

    // Strict: with a held serial, the first entry that has it, else none;
    // without one, the first entry, else none. Used where several instances
    // share the process and an instance must keep away from other units.
    std::optional<DeviceListEntry> strict (const DeviceList& candidates, const juce::String& heldSerial);

    // Lenient: the first entry with a non-empty held serial, else the first
    // entry; none only for an empty list.
    std::optional<DeviceListEntry> lenient (const DeviceList& candidates, const juce::String& heldSerial);

    // What the editor shows while an instance keeps away from the other
    // units because the one whose settings it holds is not on the network.
    juce::String keepingAwayReason (const juce::String& heldSerial);
} // namespace KSW::UnitChoice
