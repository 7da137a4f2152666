#pragma once

#include "AudioRun.h"
#include "ProbeOutput.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace HostProbe
{
    // What a host learns about a loaded plug-in, as records.
    Record describePlugin (const juce::PluginDescription& description, juce::AudioPluginInstance& plugin);
    Record describeParameters (juce::AudioPluginInstance& plugin);
    juce::var describeParameter (juce::AudioPluginInstance& plugin, int index);
    Record describeAudio (const juce::String& step, const AudioReport& report);

    // The parameter named by "index=N", "id=TEXT" or "name=TEXT".
    juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& selector);
} // namespace HostProbe
