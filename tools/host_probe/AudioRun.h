#pragma once

#include "ProbeScript.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace HostProbe
{
    // What an audio step saw. Input channels are expected back bit for bit
    // on the output channels of the same number; output channels without an
    // input must be silent.
    struct AudioReport
    {
        int inputs = 0;
        int outputs = 0;
        int blocks = 0;
        int bypassedBlocks = 0;
        juce::int64 samples = 0;

        juce::int64 changedSamples = 0;     // passed-through samples that differ
        juce::int64 nonSilentSamples = 0;   // samples of extra outputs that are not 0
        juce::String firstDifference;       // where the first fault was seen

        bool bitExact() const noexcept { return changedSamples == 0; }
        bool extraSilent() const noexcept { return nonSilentSamples == 0; }
    };

    // The deterministic test signal: distinct per channel, mixing full-scale
    // values, signed zero and denormals into noise, so that any arithmetic
    // on the way (a gain of one under flush-to-zero included) shows.
    float testSignal (int channel, juce::int64 sampleIndex) noexcept;

    // Runs `plan` through `plugin` on a thread of its own, the way a host's
    // audio thread calls it, and waits for it on the host's message thread.
    // All blocks of one step come back to back. `firstSample` continues the
    // signal of earlier steps.
    AudioReport runBlocks (juce::AudioPluginInstance& plugin, const BlockPlan& plan, juce::int64 firstSample);
} // namespace HostProbe
