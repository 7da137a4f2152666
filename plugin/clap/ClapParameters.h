#pragma once

#include "plugin/clap/ClapAbi.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace HalvoraClap
{
    //==============================================================================
    // The processor's parameters as a CLAP host sees them: stable ids derived
    // from the parameters' text ids (the same 31-bit hash the VST3 wrapper
    // uses, so automation maps between the formats), plain values in the
    // parameters' own ranges, and their own text conversions.
    //
    // The host's bypass comes with them, flagged as the bypass: the
    // processor's own bypass parameter when it has one, else one of the
    // table's own after the processor's parameters, as the VST3 wrapper adds
    // it (same name, same id). While that one is on, the processor runs its
    // bypassed path.
    class ParameterTable
    {
    public:
        explicit ParameterTable (juce::AudioProcessor& processor);

        // The id of the table's own bypass: the VST3 wrapper's "byps".
        static constexpr clap_id ownBypassId = 0x62797073;

        struct Entry
        {
            clap_id id = ClapAbi::invalidId;
            juce::RangedAudioParameter* parameter = nullptr;
            clap_param_info_flags flags = 0;
        };

        static clap_id idFor (const juce::String& parameterId) noexcept;

        uint32_t size() const noexcept { return static_cast<uint32_t> (entries.size()); }
        const Entry* at (uint32_t index) const noexcept;
        const Entry* find (clap_id id) const noexcept;

        // The entry of a processor parameter index (the table follows the
        // processor's order).
        const Entry* forProcessorIndex (int index) const noexcept;

        bool fillInfo (uint32_t index, clap_param_info_t& info) const;

        static double plainValue (const Entry& entry, float normalised) noexcept;
        static double currentPlainValue (const Entry& entry) noexcept;

        // The normalised value for a plain value from a host, limited to the
        // range; false for a value that is not a number.
        static bool normalisedFor (const Entry& entry, double plain, float& normalised) noexcept;

        static bool valueToText (const Entry& entry, double plain, char* buffer, uint32_t capacity);
        static bool textToValue (const Entry& entry, const char* text, double& plain);

        // True while the table's own bypass is on: the processor then takes
        // its bypassed path (a processor with its own bypass parameter
        // watches that itself). Any thread; never blocks.
        bool bypassesProcessor() const noexcept;

    private:
        void addBypass (juce::AudioProcessor& processor);

        std::vector<Entry> entries;
        std::vector<int> byProcessorIndex;   // processor index -> entry, -1 for none
        std::unique_ptr<juce::AudioParameterBool> ownBypass;
    };

    //==============================================================================
    // Values the host set during process() or an active flush(): the value
    // itself is stored in the parameter at once (a plain atomic store), and
    // the listeners (the processor's parameter listener, the editor's
    // attachments) hear of it later on the main thread, in arrival order.
    // One producer (the audio thread), one consumer (the main thread); never
    // blocks or allocates on the audio side.
    class HostChangeQueue
    {
    public:
        explicit HostChangeQueue (size_t numParameters);

        // Audio thread. False when full; the parameter is then marked and its
        // latest value is delivered instead.
        void push (int processorIndex, float normalised) noexcept;

        bool hasPending() const noexcept;

        // Main thread: hands each queued value to `deliver` (processor index, normalised value).
        template <typename Deliver>
        void drain (Deliver&& deliver, const juce::Array<juce::AudioProcessorParameter*>& parameters);

    private:
        struct Change
        {
            int index = 0;
            float value = 0.0f;
        };

        static constexpr int capacity = 1024;
        juce::AbstractFifo fifo { capacity };
        std::array<Change, capacity> changes {};
        std::vector<std::atomic<bool>> overflowed;
        std::atomic<bool> anyOverflow { false };
    };

    template <typename Deliver>
    void HostChangeQueue::drain (Deliver&& deliver, const juce::Array<juce::AudioProcessorParameter*>& parameters)
    {
        const auto scope = fifo.read (fifo.getNumReady());

        for (int i = 0; i < scope.blockSize1; ++i)
            deliver (changes[(size_t) (scope.startIndex1 + i)].index, changes[(size_t) (scope.startIndex1 + i)].value);

        for (int i = 0; i < scope.blockSize2; ++i)
            deliver (changes[(size_t) (scope.startIndex2 + i)].index, changes[(size_t) (scope.startIndex2 + i)].value);

        if (anyOverflow.exchange (false))
            for (size_t i = 0; i < overflowed.size(); ++i)
                if (overflowed[i].exchange (false) && (int) i < parameters.size())
                    deliver ((int) i, parameters[(int) i]->getValue());
    }

    //==============================================================================
    // Changes the plug-in made itself (the user's knob, the unit's state), on
    // their way to the host as output events. Any thread but the audio thread
    // adds; process() or flush() takes them. A value without a gesture of its
    // own is wrapped in gesture begin and end, so the host records it as one
    // user action.
    class PluginChangeQueue
    {
    public:
        explicit PluginChangeQueue (size_t numParameters);

        void gestureBegin (int processorIndex, clap_id id);
        void value (int processorIndex, clap_id id, double plain);
        void gestureEnd (int processorIndex, clap_id id);

        bool hasPending() const noexcept { return pending.load(); }

        // Pushes what is queued, in order, until the host refuses one (the
        // rest waits for the next call). `mayWait` false on the audio thread:
        // a producer holding the lock just means the next block takes it.
        void drainTo (const clap_output_events_t& out, bool mayWait);

    private:
        enum class Kind : uint16_t { begin, value, end };

        struct Item
        {
            Kind kind = Kind::value;
            clap_id id = 0;
            double plain = 0.0;
        };

        void add (const Item& item);

        static constexpr size_t capacity = 1024;

        std::mutex lock;
        std::array<Item, capacity> items {};
        size_t head = 0, count = 0;
        std::vector<bool> gestureOpen;
        std::atomic<bool> pending { false };
    };
} // namespace HalvoraClap
