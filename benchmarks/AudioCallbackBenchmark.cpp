// Cost of the audio callback per 512-sample stereo block, beside a plain
// buffer copy, and proof that the steady-state callback allocates nothing.
//
// Run inside a private network namespace like everything else that creates
// the processor: scripts/run-benchmarks.sh.

#include <benchmark/benchmark.h>

#include "plugin/core/PluginProcessor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace
{
    // Set only around the measured callbacks in reportAllocationsPerBlock. While it is set, every
    // allocation in the process counts, whichever thread makes it. Relaxed order is enough because
    // the figure is read only after counting stops.
    std::atomic<bool> countingAllocations { false };
    std::atomic<long> allocationsWhileCounting { 0 };

    // Backs each replaced operator new below. A zero-byte request is raised to one byte, so a
    // successful new never returns the null that malloc(0) may give. Failure throws bad_alloc, as
    // the standard operator new does.
    void* allocate (std::size_t size)
    {
        if (countingAllocations.load (std::memory_order_relaxed))
            allocationsWhileCounting.fetch_add (1, std::memory_order_relaxed);

        if (void* p = std::malloc (size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }

    constexpr int blockSize = 512;
    constexpr int numChannels = 2;

    juce::AudioBuffer<float> makeNoiseBuffer()
    {
        juce::AudioBuffer<float> buffer (numChannels, blockSize);
        // A fixed seed gives the same noise on every run, with samples in [-0.5, 0.5), so timings
        // compare like with like.
        juce::Random random (42);

        for (int channel = 0; channel < numChannels; ++channel)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (channel, i, random.nextFloat() - 0.5f);

        return buffer;
    }

    void BM_PlainBufferCopy (benchmark::State& state)
    {
        auto source = makeNoiseBuffer();
        juce::AudioBuffer<float> destination (numChannels, blockSize);

        for (auto _ : state)
        {
            for (int channel = 0; channel < numChannels; ++channel)
                destination.copyFrom (channel, 0, source, channel, 0, blockSize);

            // Without these two calls the compiler could drop the copy, whose result is never
            // read.
            benchmark::DoNotOptimize (destination.getReadPointer (0));
            benchmark::ClobberMemory();
        }
    }

    void BM_ProcessBlock (benchmark::State& state)
    {
        KSW::PluginProcessor processor;
        processor.prepareToPlay (48000.0, blockSize);
        auto buffer = makeNoiseBuffer();
        juce::MidiBuffer midi;

        for (auto _ : state)
        {
            processor.processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
            benchmark::ClobberMemory();
        }
    }

    // Not a timing: counts allocations made by steady-state callbacks.
    void reportAllocationsPerBlock()
    {
        KSW::PluginProcessor processor;
        processor.prepareToPlay (48000.0, blockSize);
        auto buffer = makeNoiseBuffer();
        juce::MidiBuffer midi;

        // One block before counting, so work that happens only on the first call is not counted as
        // steady state.
        processor.processBlock (buffer, midi);

        constexpr int blocks = 10000;
        allocationsWhileCounting = 0;
        countingAllocations = true;

        for (int i = 0; i < blocks; ++i)
            processor.processBlock (buffer, midi);

        countingAllocations = false;

        std::printf ("allocations in %d steady-state callbacks: %ld (bound: 0)\n", blocks, allocationsWhileCounting.load());
    }
} // namespace

// Replacing the global operators routes every allocation through allocate, including those made by
// the processor and the libraries. Each delete pairs with malloc through free.
void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

BENCHMARK (BM_PlainBufferCopy);
BENCHMARK (BM_ProcessBlock);

int main (int argc, char** argv)
{
    // Keeps JUCE initialised for the whole of main, around the allocation count and both
    // benchmarks, all of which create processors.
    const juce::ScopedJuceInitialiser_GUI juce;

    // Runs before the benchmark library starts, so its printed count is not interleaved with the
    // timing table.
    reportAllocationsPerBlock();

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf ("bound: BM_ProcessBlock at most BM_PlainBufferCopy (the input passes through in place)\n");
    return 0;
}
