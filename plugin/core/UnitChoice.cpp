/*
 * Picks one device entry from a list of candidates by the serial the instance holds. The two ways
 * differ only when that serial is given but missing from the list: strict then yields none, and
 * lenient falls back to the first entry. Both use one shared search.
 */
#include "plugin/core/UnitChoice.h"

#include <algorithm>

namespace KSW::UnitChoice
{
    namespace
    {
        // A linear search that returns a copy of the earliest entry whose serial is exactly equal,
        // so with duplicate serials the first one wins.
        std::optional<DeviceListEntry> firstWithSerial (const DeviceList& candidates, const juce::String& serial)
        {
            const auto found = std::find_if (candidates.begin(), candidates.end(),
                                             [&serial] (const DeviceListEntry& entry) { return entry.serial == serial; });

            if (found == candidates.end())
                return std::nullopt;

            return *found;
        }
    } // namespace

    std::optional<DeviceListEntry> strict (const DeviceList& candidates, const juce::String& heldSerial)
    {
        // With held "A" and candidates [B, C] this gives none: a held unit that is missing is
        // never swapped for another.
        if (heldSerial.isNotEmpty())
            return firstWithSerial (candidates, heldSerial);

        if (candidates.empty())
            return std::nullopt;

        return candidates.front();
    }

    std::optional<DeviceListEntry> lenient (const DeviceList& candidates, const juce::String& heldSerial)
    {
        // With held "A" and candidates [B, C] the search fails and control falls through to B.
        if (heldSerial.isNotEmpty())
            if (auto held = firstWithSerial (candidates, heldSerial))
                return held;

        if (candidates.empty())
            return std::nullopt;

        return candidates.front();
    }

    juce::String keepingAwayReason (const juce::String& heldSerial)
    {
        return "Saved device " + heldSerial
             + " isn't on the network. Keeping your settings until it returns. Change Device switches to another unit"
               " (held settings are replaced unless you save a preset first).";
    }
} // namespace KSW::UnitChoice
