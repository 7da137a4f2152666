/*
 * Runs two writer threads that change the plug-in's parameters until stop is called or each
 * reaches its write cap. The parameter list is copied once at construction and read by both
 * threads without change. Each thread counts its own calls in its Writer's atomics, and stop reads
 * those counts only after joining. The plug-in must outlive the storm, because the threads hold
 * its parameter pointers.
 */
#include "ParameterStorm.h"

namespace HostProbe
{
    namespace
    {
        // Let the other threads in now and then; the storm is about
        // overlapping calls, not about starving anyone.
        constexpr int writesBetweenYields = 64;

        // A value in [0, 1] from a small deterministic generator.
        float nextValue (juce::uint32& state) noexcept
        {
            // Xorshift on 32 bits: a nonzero state never becomes zero, and both seeds used here
            // are nonzero.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // Takes the top 24 bits over 2^24, so the result lies in [0, 1). The largest state
            // gives (2^24 - 1) / 2^24.
            return static_cast<float> (state >> 8) / static_cast<float> (1u << 24);
        }
    } // namespace

    ParameterStorm::ParameterStorm (juce::AudioPluginInstance& plugin)
        : parameters (plugin.getParameters())
    {
        // The threads start in the body, after every member, including stopRequested and the
        // counters, has been built. The two seeds differ, so the threads write different values.
        writers[0].thread = std::thread ([this] { write (writers[0], 0x2545f491u, false); });
        writers[1].thread = std::thread ([this] { write (writers[1], 0x9e3779b9u, true); });
    }

    ParameterStorm::~ParameterStorm()
    {
        stop();
    }

    ParameterStorm::Figures ParameterStorm::stop()
    {
        // Raised before joining, so each loop exits at its next check.
        stopRequested = true;

        Figures figures;
        figures.parameters = parameters.size();

        for (auto& writer : writers)
        {
            // A thread is not joinable once stop has already run; the destructor calls stop again.
            // The figures are then built once more from the same final counters.
            if (writer.thread.joinable())
                writer.thread.join();

            // Read after join, so these counts are final.
            figures.setValueCalls += writer.setValueCalls.load();
            figures.notifyingCalls += writer.notifyingCalls.load();
            figures.writesPerThread.push_back (writer.setValueCalls.load() + writer.notifyingCalls.load());
        }

        return figures;
    }

    void ParameterStorm::write (Writer& writer, juce::uint32 seed, bool notifyingFirst)
    {
        // With no parameters the thread ends at once and both of its counts stay 0.
        if (parameters.isEmpty())
            return;

        auto state = seed;

        for (juce::int64 i = 0; i < maxWritesPerThread && ! stopRequested.load (std::memory_order_relaxed); ++i)
        {
            // The two threads walk the list from opposite ends, so they meet
            // on the same parameter again and again.
            const auto step = static_cast<int> (i % parameters.size());
            // With 5 parameters, writer 0 visits 0,1,2,3,4 and writer 1 visits 4,3,2,1,0. At step
            // 2 both reach parameter 2.
            auto* parameter = parameters[notifyingFirst ? parameters.size() - 1 - step : step];
            const auto value = nextValue (state);

            // For the same i the two threads make opposite calls. Writer 1 notifies on even i and
            // writer 0 on odd i.
            if ((i % 2 == 0) == notifyingFirst)
            {
                parameter->setValueNotifyingHost (value);
                writer.notifyingCalls.fetch_add (1, std::memory_order_relaxed);
            }
            else
            {
                parameter->setValue (value);
                writer.setValueCalls.fetch_add (1, std::memory_order_relaxed);
            }

            // True for i = 63, 127, ..., so the thread yields once every 64 writes.
            if (i % writesBetweenYields == writesBetweenYields - 1)
                std::this_thread::yield();
        }
    }
} // namespace HostProbe
