#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/editor/LabeledSlider.h"

// A settings window with an empty tab bar. The editor builds it with itself
// and keeps it hidden; its close button only hides it.
class SettingsWindow : public juce::DocumentWindow
{
public:
    SettingsWindow();

    void closeButtonPressed() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsWindow)
};

// The unit's settings page. Building it sets the unit's screen and LED
// brightness in the state root to its full 10.0, once, when the message
// thread next handles its messages (not during the build); a page destroyed
// before then writes nothing.
class DeviceSettingsComponent : public juce::Component
{
public:
    explicit DeviceSettingsComponent (juce::AudioProcessorValueTreeState& state);
    ~DeviceSettingsComponent() override;

    void resized() override;

private:
    juce::AudioProcessorValueTreeState& state;
    LabeledSlider brightness { "Brightness Screen & LED" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceSettingsComponent)
};

// The plug-in's own settings page; building it changes nothing.
class PlugInSettingsComponent : public juce::Component
{
public:
    explicit PlugInSettingsComponent (juce::AudioProcessorValueTreeState& state);

    void resized() override;

private:
    juce::AudioProcessorValueTreeState& state;
    juce::Label heading;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlugInSettingsComponent)
};
