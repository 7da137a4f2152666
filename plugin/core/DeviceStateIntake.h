#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

// Reading the unit's streamed state. The unit sends one JSON object per UDP
// datagram:
//
//     {"knobs":[[120,0,0,0,0],[64,0,0,0,1], ...], "comp":3}
//
// "knobs" holds one element per control ("0" Bypass, "1" to "7" the levels);
// entry [0] of an element is the unit's value of the control and entry [4]
// its hardware-override flag (the control is being turned on the unit's
// front panel). "comp" is an integer. These functions only read text; the
// processor applies what they return.
namespace KSW::DeviceStateIntake
{
    // The two texts a datagram is split into: the "knobs" part (closed again
    // into an object) and the "comp" part. Each is stored in the state tree
    // and read on its own.
    struct DatagramParts
    {
        juce::String knobs;
        juce::String comp;
    };

    // Splits a datagram's text at the first "]],". No such place: nothing.
    // The comma and the one blank the unit puts after it are dropped.
    std::optional<DatagramParts> splitDatagram (const juce::String& payload);

    // What one control element of "knobs" says.
    struct KnobReading
    {
        float value = 0.0f;
        bool hardwareOverride = false;
    };

    // Why a text was refused, or why reading it stopped early.
    enum class Flaw
    {
        none,
        emptyText,          // refused: nothing to read
        notJson,            // refused: not JSON, truncated, or beyond the nesting and number limits
        notAnObject,        // refused: JSON, but not an object
        knobsNotAnArray,    // reading stopped at "knobs"
        elementNotAnArray,  // reading stopped at the element knobs.size()
        elementTooShort,    // reading stopped at the element knobs.size(): fewer than five entries
        valueNotANumber     // reading stopped at the element knobs.size(): entry [0] is no number
    };

    // What a text says. A refused text says nothing at all. A reading that
    // stopped at a flawed element keeps the elements before it, but says
    // nothing about the unit's whole state (no end of the first state) and
    // nothing about "comp".
    struct Reading
    {
        Flaw flaw = Flaw::none;

        // The elements read, control 0 first.
        std::vector<KnobReading> knobs;

        // A non-empty "knobs" array was read to its last element.
        bool knobsReadToEnd = false;

        // "comp", when it is an integer.
        std::optional<juce::var> comp;

        bool isRefused() const noexcept
        {
            return flaw == Flaw::emptyText || flaw == Flaw::notJson || flaw == Flaw::notAnObject;
        }
    };

    // Reads one part of the unit's state. Like the framework's JSON parser it
    // reads the first object of the text and ignores whatever follows (every
    // knobs part ends with a stray quotation mark); unlike a bare parse it
    // never reads past the text, and refuses nesting deeper than the unit ever
    // sends and numbers too long to convert safely.
    Reading readDeviceState (const juce::String& text);

    // The start of `text` up to the end of the JSON object or array it
    // begins with, when that value is complete and within the limits above;
    // otherwise nothing.
    std::optional<juce::String> firstSafeJsonValue (const juce::String& text);
} // namespace KSW::DeviceStateIntake
