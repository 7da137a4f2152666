/*
 * Fills the layout tables with six 100 by 100 knobs from a fixed row table and one 60 by 60 Bypass
 * button, each tagged with a version 1 parameter ID. Each call appends, so filling a table twice
 * duplicates its entries.
 */
#include "plugin/core/ControlLayout.h"

namespace KSW
{
    void fillKnobLayout (juce::OwnedArray<KnobLayoutEntry>& table)
    {
        struct Row { const char* id; const char* name; int x, y; };

        // Two rows of three knobs; Brightness ("7") has no knob of its own.
        static constexpr Row rows[] = {
            { "2", "Pre-Delay", 225, 48 },
            { "4", "Density",   380, 48 },
            { "6", "Mix",       535, 48 },
            { "1", "Input",     145, 138 },
            { "3", "Size",      302, 138 },
            { "5", "Decay",     459, 138 },
        };

        for (const auto& row : rows)
        {
            // The OwnedArray takes ownership in add, so the table deletes these entries; range and
            // default keep the struct's 0, 255 and 0.
            auto* entry = new KnobLayoutEntry();
            entry->paramId = juce::ParameterID { row.id, 1 };
            entry->name = row.name;
            entry->bounds = { row.x, row.y, 100, 100 };
            table.add (entry);
        }
    }

    void fillButtonLayout (juce::OwnedArray<ButtonLayoutEntry>& table)
    {
        auto* bypass = new ButtonLayoutEntry();
        bypass->paramId = juce::ParameterID { "0", 1 };
        bypass->name = "Bypass";
        bypass->bounds = { 90, 68, 60, 60 };
        table.add (bypass);
    }
} // namespace KSW
