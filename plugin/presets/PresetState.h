#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// What a preset file holds of the state tree, and how a file's tree is made
// fit to become the live state. A preset keeps the unit's settings; the
// live link (address, serial, connection, ports) and the instance's own
// bookkeeping never go into a file and never come out of one.
namespace Service
{
    // The 27 root properties that describe the live link and the running
    // instance, in a fixed order.
    const juce::Array<juce::Identifier>& getRuntimePropertyIds();

    // The child types that hold run-time data: DEVICE_IP_LIST, SERIAL_ARRAY,
    // DNAME_ARRAY.
    const juce::Array<juce::Identifier>& getRuntimeChildTypes();

    // Removes every child of a run-time type (the device search may leave
    // several SERIAL_ARRAY children; none of them is a setting).
    void removeRuntimeChildren (juce::ValueTree& tree);

    // Removes the unit's hardware-override flags from every child of the root.
    void removeManualOverrideNodes (juce::ValueTree& tree);

    // Removes the root's PARAM children of parameters that exist and are
    // not automatable (the style switch); a PARAM naming no parameter stays.
    void removeNonAutomatableParameters (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& parameters);

    // Everything above plus the run-time properties, on a copy of the state.
    void sanitiseForSaving (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& parameters);

    // The text of a preset file for a sanitised tree: the framework's
    // default XML text format (declaration, empty line, two-space indent,
    // attribute lines wrapped at 60 characters, CR LF).
    juce::String presetFileText (const juce::ValueTree& tree);

    // The tree held by the bytes of a preset file (attribute values become
    // text properties, text between elements is dropped), or an invalid
    // tree when the bytes are no plain XML document (SafeXml.h), are larger
    // than any preset, or are UTF-16. A UTF-8 byte order mark is skipped.
    juce::ValueTree readPresetTree (const void* data, size_t size);

    // The tree that replaces the live state when `candidate` is loaded,
    // before the device list is added (`live`: a copy of the live state with
    // the parameters' current values written into it): a copy of the candidate with the live
    // run-time properties (absent ones removed), without run-time children,
    // override flags and values that are no finite number (such a parameter
    // keeps its current value), and with the live PARAM children of the
    // non-automatable parameters in place of the candidate's.
    juce::ValueTree mergeForLoading (const juce::ValueTree& candidate, const juce::ValueTree& live,
                                     juce::AudioProcessorValueTreeState& parameters);

    // Appends a PARAM child with the live value for every parameter the tree
    // has no child for. The parameter state would otherwise give such a
    // parameter its default when the tree replaces the live one; a preset
    // that does not name a parameter leaves it as it is.
    void addMissingParameters (juce::ValueTree& tree, const juce::ValueTree& live,
                               juce::AudioProcessorValueTreeState& parameters);
} // namespace Service
