#pragma once

#include "DirectCallback.h"
#include "ProbeScript.h"
#include "RealtimeWatch.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <thread>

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
        juce::int64 nonZeroSamples = 0;     // samples of any output that are not 0
        juce::String firstDifference;       // where the first fault was seen

        // What the audio thread did inside the plug-in's callbacks.
        RealtimeWatch::Counts watch;

        bool bitExact() const noexcept { return changedSamples == 0; }
        bool extraSilent() const noexcept { return nonSilentSamples == 0; }
        bool silent() const noexcept { return nonZeroSamples == 0; }

        // Adds another run's figures to these (same layout).
        void add (const AudioReport& other);
    };

    // The deterministic test signal: distinct per channel, mixing full-scale
    // values, signed zero and denormals into noise, so that any arithmetic
    // on the way (a gain of one under flush-to-zero included) shows.
    float testSignal (int channel, juce::int64 sampleIndex) noexcept;

    // Feeds the plug-in one audio callback at a time the way a host's audio
    // thread does: the buffer is made up front, filled with the test signal,
    // handed over, and checked afterwards. Only the plug-in's callback is
    // inside the real-time watch. Use it from one thread at a time. With a
    // direct callback the blocks go to the plug-in's own entry point instead
    // of through JUCE's hosting.
    class AudioFeed
    {
    public:
        AudioFeed (juce::AudioPluginInstance& plugin, int maxBlockSize, juce::int64 firstSample,
                   DirectCallback* direct = nullptr);

        // One callback of `size` samples (at most the maximum given above).
        void runBlock (int size, bool bypassed);

        juce::int64 nextSample() const noexcept { return sample; }

        // The figures so far; the watch counts are added by whoever reset it.
        const AudioReport& report() const noexcept { return figures; }

    private:
        void fill (int size) noexcept;
        void check (int size);
        void note (juce::int64& counter, const char* what, int channel, int index);

        juce::AudioPluginInstance& plugin;
        DirectCallback* const direct;
        AudioReport figures;
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer midi;
        juce::int64 sample;

        JUCE_DECLARE_NON_COPYABLE (AudioFeed)
    };

    // Runs `plan` through `plugin` on a thread of its own, the way a host's
    // audio thread calls it, and waits for it on the host's message thread.
    // All blocks of one step come back to back. `firstSample` continues the
    // signal of earlier steps.
    AudioReport runBlocks (juce::AudioPluginInstance& plugin, const BlockPlan& plan, juce::int64 firstSample,
                           DirectCallback* direct = nullptr);

    // An audio thread that keeps calling the plug-in, one block every
    // millisecond or so with the sizes in turn, while the host's message
    // thread goes on with other steps; until stopped, or at most `maxBlocks`.
    class BackgroundAudio
    {
    public:
        static constexpr int maxBlocks = 1000000;

        BackgroundAudio (juce::AudioPluginInstance& plugin, std::vector<int> blockSizes, juce::int64 firstSample);
        ~BackgroundAudio();

        // Ends the thread and reports what it saw.
        AudioReport stop();

    private:
        void run();

        AudioFeed feed;
        const std::vector<int> sizes;
        std::atomic<bool> stopRequested { false };
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (BackgroundAudio)
    };
} // namespace HostProbe
