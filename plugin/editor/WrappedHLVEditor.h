#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/editor/HLVEditor.h"
#include "plugin/editor/SettingsWindow.h"

namespace KSW
{
    class PluginProcessor;
}

// The plug-in window the host shows. The host or the user may resize it
// freely within the fixed aspect ratio of the design space; it shows one
// HLVEditor scaled uniformly to its width and keeps that scale as
// "scaleFactor" in the "HLV" settings file, which sizes the next window.
//
// The settings file is the user's own (~/.HLV/HLV.settings): a file common
// to all users would live where only an administrator may write.
class WrappedHLVEditor : public juce::AudioProcessorEditor
{
public:
    explicit WrappedHLVEditor (KSW::PluginProcessor& processor);

    // Writes a scale still waiting to be saved.
    ~WrappedHLVEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    HLVEditor& getContent() noexcept { return editor; }

    // The options of the editor settings file.
    static juce::PropertiesFile::Options settingsOptions();

private:
    juce::PropertiesFile* settings();

    HLVEditor editor;
    SettingsWindow settingsWindow;
    juce::ApplicationProperties properties;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WrappedHLVEditor)
};
