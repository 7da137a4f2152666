#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

// The block a host keeps in its project for each instance: the state tree's
// XML inside the framework's saved-state wrapper ("VC2!", a 32-bit
// little-endian length, the text, a zero byte).
namespace Persistence
{
    struct SavedParameterValue
    {
        juce::String id;
        double value = 0.0;
    };

    // What a restore takes from a saved block: the serial of the unit the
    // instance was bound to (empty for none) and the PARAM values in the
    // order they were saved.
    struct RestoredSession
    {
        juce::String serial;
        std::vector<SavedParameterValue> values;
    };

    // The root element of a saved block, or nullptr when the block is not
    // one: 8 bytes or fewer, another magic number, a length field that is 0
    // or negative as a signed number, text that is no plain XML document
    // (SafeXml.h). A length beyond the block's end reads what is there;
    // nothing past the block is read.
    std::unique_ptr<juce::XmlElement> readSessionXml (const void* data, size_t size);

    // The values of a saved block whose root tag is `stateType` (compared
    // without regard to case), or nullopt. A PARAM element (tag compared
    // without regard to case) counts when its "id" is not empty; a missing
    // "value" reads as 0. A value that is not a finite number is left out:
    // it must never reach a parameter, let alone a unit.
    std::optional<RestoredSession> readSessionState (const void* data, size_t size, const juce::String& stateType);
} // namespace Persistence
