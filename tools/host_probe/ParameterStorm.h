#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <thread>
#include <vector>

namespace HostProbe
{
    // Two threads that are neither the message thread nor the audio thread,
    // both changing every parameter of the plug-in at once, as automation
    // and a control surface of a host may. Each alternates setValue and
    // setValueNotifyingHost, out of step with the other, so both calls meet.
    // They run until stopped, or at most `maxWritesPerThread` writes each.
    class ParameterStorm
    {
    public:
        static constexpr juce::int64 maxWritesPerThread = 20000000;

        explicit ParameterStorm (juce::AudioPluginInstance& plugin);
        ~ParameterStorm();

        struct Figures
        {
            int parameters = 0;
            juce::int64 setValueCalls = 0;
            juce::int64 notifyingCalls = 0;
            std::vector<juce::int64> writesPerThread;
        };

        // Ends both threads and reports what they did.
        Figures stop();

    private:
        struct Writer
        {
            std::thread thread;
            std::atomic<juce::int64> setValueCalls { 0 };
            std::atomic<juce::int64> notifyingCalls { 0 };
        };

        void write (Writer& writer, juce::uint32 seed, bool notifyingFirst);

        const juce::Array<juce::AudioProcessorParameter*> parameters;
        std::atomic<bool> stopRequested { false };
        Writer writers[2];

        JUCE_DECLARE_NON_COPYABLE (ParameterStorm)
    };
} // namespace HostProbe
