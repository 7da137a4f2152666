#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// Where the editor places each control, in its 1140 x 246 design space.
// The processor owns these tables so that the editor and the parameter set
// name the same controls.
struct KnobLayoutEntry
{
    juce::ParameterID paramId;
    juce::String name;
    float minValue = 0.0f;
    float maxValue = 255.0f;
    float defaultValue = 0.0f;
    juce::Rectangle<int> bounds;
};

struct ButtonLayoutEntry
{
    juce::ParameterID paramId;
    juce::String name;
    bool defaultValue = false;
    juce::Rectangle<int> bounds;
};

namespace KSW
{
    void fillKnobLayout (juce::OwnedArray<KnobLayoutEntry>& table);
    void fillButtonLayout (juce::OwnedArray<ButtonLayoutEntry>& table);
} // namespace KSW
