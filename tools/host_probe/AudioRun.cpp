/*
 * Drives a hosted plug-in with a reproducible test signal and checks what comes back. AudioFeed
 * owns one buffer. Each runBlock fills the input channels with testSignal at the running sample
 * index and the extra channels with a stale marker, then calls the plug-in inside a real-time
 * watch scope. Afterwards it compares the passed-through channels bit for bit and requires the
 * extra outputs to be zero, counting the results into an AudioReport. runBlocks plays a BlockPlan
 * on a new thread and joins it. BackgroundAudio keeps its own thread running blocks until stop or
 * destruction. Both reset RealtimeWatch before they start and copy its counts into the report
 * after the join.
 */
#include "AudioRun.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace HostProbe
{
    namespace
    {
        // Scrambles a 64-bit value into 32 bits with an add, xor-shifts and multiplies, keeping
        // the low half after the last xor-shift. The same input always gives the same output, so
        // the signal can be recomputed in check.
        juce::uint32 mix (juce::uint64 x) noexcept
        {
            x += 0x9e3779b97f4a7c15ull;
            x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
            x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
            return static_cast<juce::uint32> (x ^ (x >> 31));
        }

        // Copies the float's bit pattern through memcpy, so comparisons can tell -0.0 from +0.0
        // and are not float equality.
        juce::uint32 bitsOf (float value) noexcept
        {
            juce::uint32 bits;
            std::memcpy (&bits, &value, sizeof (bits));
            return bits;
        }

        // Only the +0 and -0 bit patterns count as zero; a denormal counts as non-zero.
        bool isZero (float value) noexcept
        {
            return bitsOf (value) == 0 || bitsOf (value) == bitsOf (-0.0f);
        }

        // A value no plug-in would leave in a channel it clears.
        constexpr float staleMarker = 0.25f;

        // A real audio thread comes back once per block; this is close
        // enough to leave the other threads room without pacing exactly.
        constexpr auto backgroundBlockPause = std::chrono::milliseconds (1);
    } // namespace

    // Keeps the earlier run's firstDifference when it has one and takes the other's only when this
    // one is empty. Counters and watch counts are summed, while inputs and outputs are left as
    // they are.
    void AudioReport::add (const AudioReport& other)
    {
        if (firstDifference.isEmpty())
            firstDifference = other.firstDifference;

        blocks += other.blocks;
        bypassedBlocks += other.bypassedBlocks;
        samples += other.samples;
        changedSamples += other.changedSamples;
        nonSilentSamples += other.nonSilentSamples;
        nonZeroSamples += other.nonZeroSamples;
        watch.add (other.watch);
    }

    // The first matching rule wins. For example, index 7 (7 % 61 == 7) on channel 2 gives 3 ×
    // denorm_min, and index 3 gives -0.0. Index 5 gives +1 on even channels and -1 on odd ones,
    // and every other index gets noise.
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
        // The 32 mixed bits are read as a signed int and scaled by 1/2^31, which gives values from
        // -1 to about 1.
        return static_cast<float> (static_cast<juce::int32> (noise)) * (1.0f / 2147483648.0f);
    }

    //==============================================================================
    AudioFeed::AudioFeed (juce::AudioPluginInstance& pluginToFeed, int maxBlockSize, juce::int64 firstSample,
                          DirectCallback* directCallback)
        : plugin (pluginToFeed), direct (directCallback), sample (firstSample)
    {
        // The channel counts are taken once, here, so the fill and the checks follow the layout
        // the plug-in had when the feed was made.
        figures.inputs = plugin.getTotalNumInputChannels();
        figures.outputs = plugin.getTotalNumOutputChannels();

        // Allocated here, not on the audio thread.
        buffer.setSize (juce::jmax (1, figures.inputs, figures.outputs), juce::jmax (1, maxBlockSize));
    }

    void AudioFeed::runBlock (int size, bool bypassed)
    {
        // Keeps the channel count and sets the block length with avoidReallocating true; since
        // size is at most the maximum given to the constructor, this does not allocate on the
        // audio thread.
        buffer.setSize (buffer.getNumChannels(), size, false, false, true);
        fill (size);
        // Cleared each block, so MIDI the plug-in left in the buffer is not fed back into the next
        // call.
        midi.clear();

        {
            const RealtimeWatch::AudioCallbackScope insideCallback;

            // A direct callback takes precedence; the bypassed flag is then only counted and is
            // not passed to the plug-in.
            if (direct != nullptr)
                direct->process (buffer);
            else if (bypassed)
                plugin.processBlockBypassed (buffer, midi);
            else
                plugin.processBlock (buffer, midi);
        }

        // Checked before sample advances, so it recomputes the same indices that fill used.
        check (size);

        sample += size;
        figures.samples += size;
        ++figures.blocks;

        if (bypassed)
            ++figures.bypassedBlocks;
    }

    // Channels past the inputs get staleMarker, so an output the plug-in fails to clear shows up
    // as not silent.
    void AudioFeed::fill (int size) noexcept
    {
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        {
            auto* data = buffer.getWritePointer (channel);

            for (int i = 0; i < size; ++i)
                data[i] = channel < figures.inputs ? testSignal (channel, sample + i) : staleMarker;
        }
    }

    void AudioFeed::check (int size)
    {
        // For example, 2 inputs and 4 outputs: channels 0 and 1 must match bit for bit, and
        // channels 2 and 3 must be zero.
        const auto passedThrough = juce::jmin (figures.inputs, figures.outputs);

        for (int channel = 0; channel < figures.outputs; ++channel)
        {
            const auto* data = buffer.getReadPointer (channel);

            for (int i = 0; i < size; ++i)
            {
                const auto zero = isZero (data[i]);

                if (! zero)
                    ++figures.nonZeroSamples;

                if (channel < passedThrough)
                {
                    // This is a bit comparison, so a +0 where -0 was fed, or a flushed denormal,
                    // counts as changed.
                    if (bitsOf (data[i]) != bitsOf (testSignal (channel, sample + i)))
                        note (figures.changedSamples, "changed", channel, i);
                }
                else if (! zero)
                {
                    note (figures.nonSilentSamples, "not silent", channel, i);
                }
            }
        }
    }

    // Only the first fault is described; blocks is not yet incremented here, so the block number
    // is 0-based, and the sample is its position within the block.
    void AudioFeed::note (juce::int64& counter, const char* what, int channel, int index)
    {
        if (figures.firstDifference.isEmpty())
            figures.firstDifference = juce::String (what) + " at block " + juce::String (figures.blocks)
                                      + ", channel " + juce::String (channel) + ", sample " + juce::String (index);
        ++counter;
    }

    //==============================================================================
    AudioReport runBlocks (juce::AudioPluginInstance& plugin, const BlockPlan& plan, juce::int64 firstSample,
                           DirectCallback* direct)
    {
        // Built on the calling thread, so the buffer is allocated before the audio thread starts.
        AudioFeed feed (plugin, plan.maxBlockSize(), firstSample, direct);
        RealtimeWatch::reset();

        std::thread audioThread ([&]
        {
            int blockIndex = 0;

            for (const auto& run : plan.runs)
                for (int i = 0; i < run.count; ++i, ++blockIndex)
                    feed.runBlock (plan.blockSizes[static_cast<size_t> (blockIndex) % plan.blockSizes.size()], run.bypassed);
        });

        // Joined at once: the extra thread only stands in for a host's audio thread, while the
        // caller waits.
        audioThread.join();

        // Copies the figures and then fills in the watch counts gathered since the reset above.
        auto report = feed.report();
        report.watch = RealtimeWatch::read();
        return report;
    }

    //==============================================================================
    BackgroundAudio::BackgroundAudio (juce::AudioPluginInstance& plugin, std::vector<int> blockSizes, juce::int64 firstSample)
        : feed (plugin, blockSizes.empty() ? 1 : *std::max_element (blockSizes.begin(), blockSizes.end()), firstSample),
          sizes (std::move (blockSizes))
    {
        // Reset before the thread starts, so the counts cover only this thread's blocks.
        RealtimeWatch::reset();
        // Started last in the body, after feed and sizes are built, since run() uses both.
        thread = std::thread ([this] { run(); });
    }

    // Stops and joins just as stop() does, so destroying the object without calling stop still
    // waits for the thread.
    BackgroundAudio::~BackgroundAudio()
    {
        stopRequested = true;

        if (thread.joinable())
            thread.join();
    }

    AudioReport BackgroundAudio::stop()
    {
        // run() checks the flag between blocks, so the wait lasts at most one block plus the 1 ms
        // pause.
        stopRequested = true;

        if (thread.joinable())
            thread.join();

        // The report is read only after the join, so the figures are not read while the audio
        // thread still writes them.
        auto report = feed.report();
        report.watch = RealtimeWatch::read();
        return report;
    }

    void BackgroundAudio::run()
    {
        // Without sizes the thread ends at once and the report stays all zero.
        if (sizes.empty())
            return;

        // Ends after maxBlocks blocks even if nobody asks it to stop.
        for (int block = 0; block < maxBlocks && ! stopRequested.load(); ++block)
        {
            feed.runBlock (sizes[static_cast<size_t> (block) % sizes.size()], false);
            std::this_thread::sleep_for (backgroundBlockPause);
        }
    }
} // namespace HostProbe
