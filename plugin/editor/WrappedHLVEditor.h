#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace KSW
{
    class PluginProcessor;
}

// The plug-in window. For now it only names the product and shows the
// controls' layout; the knobs, preset bar and device menu replace it.
class WrappedHLVEditor : public juce::AudioProcessorEditor
{
public:
    explicit WrappedHLVEditor (KSW::PluginProcessor& processor);

    void paint (juce::Graphics& g) override;

private:
    KSW::PluginProcessor& hlvProcessor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WrappedHLVEditor)
};
