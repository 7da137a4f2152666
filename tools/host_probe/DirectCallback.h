#pragma once

#include "ProbeScript.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace HostProbe
{
    // Hands an audio block straight to the plug-in's own entry point
    // (IAudioProcessor::process for VST3, processReplacing for VST2),
    // without JUCE's hosting in between. JUCE's hosts will not call a
    // plug-in that is not prepared (the VST3 host skips the call, the VST2
    // host has no buffers for it yet), but other hosts do: this is how the
    // probe calls the plug-in before prepare and after release. The block
    // is processed in place, as JUCE's hosts do.
    class DirectCallback
    {
    public:
        // Empty when the plug-in does not expose the entry point.
        static std::unique_ptr<DirectCallback> create (PluginKind kind, juce::AudioPluginInstance& plugin);

        virtual ~DirectCallback() = default;

        // Audio thread. `buffer` holds at least as many channels as the
        // plug-in's inputs and outputs.
        virtual void process (juce::AudioBuffer<float>& buffer) = 0;
    };
} // namespace HostProbe
