#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <optional>
#include <vector>

namespace Persistence
{
    // One control value found in a legacy preset, already in the
    // parameter's own range (0 to 255).
    struct LegacyValue
    {
        int parameterNumber = 0;
        float value = 0.0f;
    };

    // Reads the bytes of a legacy preset: the first "<Root>" (exactly these
    // bytes) up to the first "</Root>" after it, parsed as XML; its direct
    // children Knob0, Knob1, Knob2, Knob4 and Knob5 (tags compared without
    // regard to case, the first of each counts) hold values from 0 to 1 for
    // the controls "2", "4", "6", "3" and "5". Each value is scaled by 255
    // in single precision and held to 0..255 (not a number gives 0). The
    // values come in that order. nullopt when the bytes hold no such
    // stretch or it names none of the five.
    std::optional<std::vector<LegacyValue>> readLegacyPreset (const void* data, size_t size);
} // namespace Persistence

// The preset manager's migration hook: a copy of the live state with the
// values of the legacy preset in `file` written into it, Bypass off and
// Input at 255; an invalid tree when the file is no legacy preset (also when
// it cannot be read whole, or is larger than any preset can be).
juce::ValueTree importLegacyPreset (const juce::File& file, juce::ValueTree liveCopy);

// Sets "value" of the first child of `state` whose "id" is the decimal text
// of `parameterNumber`; nothing when there is none.
void setImportedParameter (juce::ValueTree& state, int parameterNumber, float value);
