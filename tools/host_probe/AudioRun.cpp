#include "AudioRun.h"

#include <cstring>
#include <limits>
#include <thread>

namespace HostProbe
{
    namespace
    {
        juce::uint32 mix (juce::uint64 x) noexcept
        {
            x += 0x9e3779b97f4a7c15ull;
            x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
            x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
            return static_cast<juce::uint32> (x ^ (x >> 31));
        }

        juce::uint32 bitsOf (float value) noexcept
        {
            juce::uint32 bits;
            std::memcpy (&bits, &value, sizeof (bits));
            return bits;
        }

        // A value no plug-in would leave in a channel it clears.
        constexpr float staleMarker = 0.25f;

        class BlockChecker
        {
        public:
            BlockChecker (AudioReport& reportToFill) : report (reportToFill) {}

            void fill (juce::AudioBuffer<float>& buffer, juce::int64 firstSample) const noexcept
            {
                for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                {
                    auto* data = buffer.getWritePointer (channel);

                    for (int i = 0; i < buffer.getNumSamples(); ++i)
                        data[i] = channel < report.inputs ? testSignal (channel, firstSample + i) : staleMarker;
                }
            }

            void check (const juce::AudioBuffer<float>& buffer, juce::int64 firstSample, int blockIndex)
            {
                const auto passedThrough = juce::jmin (report.inputs, report.outputs);

                for (int channel = 0; channel < report.outputs; ++channel)
                {
                    const auto* data = buffer.getReadPointer (channel);

                    for (int i = 0; i < buffer.getNumSamples(); ++i)
                    {
                        if (channel < passedThrough)
                        {
                            if (bitsOf (data[i]) != bitsOf (testSignal (channel, firstSample + i)))
                                note (report.changedSamples, "changed", blockIndex, channel, i);
                        }
                        else if (bitsOf (data[i]) != 0 && bitsOf (data[i]) != bitsOf (-0.0f))
                        {
                            note (report.nonSilentSamples, "not silent", blockIndex, channel, i);
                        }
                    }
                }
            }

        private:
            void note (juce::int64& counter, const char* what, int block, int channel, int sample)
            {
                if (report.firstDifference.isEmpty())
                    report.firstDifference = juce::String (what) + " at block " + juce::String (block)
                                             + ", channel " + juce::String (channel) + ", sample " + juce::String (sample);
                ++counter;
            }

            AudioReport& report;
        };
    } // namespace

    float testSignal (int channel, juce::int64 sampleIndex) noexcept
    {
        const auto index = static_cast<juce::uint64> (sampleIndex);

        if (index % 61 == 7)
            return std::numeric_limits<float>::denorm_min() * static_cast<float> (1 + channel);

        if (index % 67 == 3)
            return -0.0f;

        if (index % 71 == 5)
            return channel % 2 == 0 ? 1.0f : -1.0f;

        const auto noise = mix ((index << 4) ^ static_cast<juce::uint64> (channel));
        return static_cast<float> (static_cast<juce::int32> (noise)) * (1.0f / 2147483648.0f);
    }

    AudioReport runBlocks (juce::AudioPluginInstance& plugin, const BlockPlan& plan, juce::int64 firstSample)
    {
        AudioReport report;
        report.inputs = plugin.getTotalNumInputChannels();
        report.outputs = plugin.getTotalNumOutputChannels();

        // Allocated here, not on the audio thread.
        juce::AudioBuffer<float> buffer (juce::jmax (1, report.inputs, report.outputs), plan.maxBlockSize());
        juce::MidiBuffer midi;

        std::thread audioThread ([&]
        {
            BlockChecker checker (report);
            auto sample = firstSample;
            int blockIndex = 0;

            for (const auto& run : plan.runs)
            {
                for (int i = 0; i < run.count; ++i, ++blockIndex)
                {
                    const auto size = plan.blockSizes[static_cast<size_t> (blockIndex) % plan.blockSizes.size()];
                    buffer.setSize (buffer.getNumChannels(), size, false, false, true);
                    checker.fill (buffer, sample);
                    midi.clear();

                    if (run.bypassed)
                        plugin.processBlockBypassed (buffer, midi);
                    else
                        plugin.processBlock (buffer, midi);

                    checker.check (buffer, sample, blockIndex);

                    sample += size;
                    report.samples += size;
                    ++report.blocks;

                    if (run.bypassed)
                        ++report.bypassedBlocks;
                }
            }
        });

        audioThread.join();
        return report;
    }
} // namespace HostProbe
