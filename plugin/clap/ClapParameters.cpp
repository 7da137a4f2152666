/*
 * Maps a JUCE processor's parameters to CLAP parameter entries and carries value changes across
 * threads in both directions. ParameterTable is built once from the processor's parameter list,
 * adds a bypass entry at the end, and converts between CLAP plain values, JUCE normalised values
 * and text. HostChangeQueue moves values the host set on the audio thread over to the main thread
 * through a lock-free FIFO, and keeps per-parameter overflow flags for when the FIFO is full.
 * PluginChangeQueue collects the plug-in's own gestures and values under a mutex, and drainTo
 * later turns them into CLAP output events.
 */
#include "plugin/clap/ClapParameters.h"

#include "plugin/clap/ClapText.h"

#include <cmath>

namespace HalvoraClap
{
    //==============================================================================
    ParameterTable::ParameterTable (juce::AudioProcessor& processor)
    {
        const auto& parameters = processor.getParameters();
        // Every processor index starts as -1, so a parameter that is not a RangedAudioParameter
        // keeps -1 and forProcessorIndex returns null for it.
        byProcessorIndex.assign ((size_t) parameters.size(), -1);

        for (int i = 0; i < parameters.size(); ++i)
        {
            // Only ranged parameters have the range and text conversions the table needs, so any
            // others are left out of the table.
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameters[i]);

            if (ranged == nullptr)
                continue;

            Entry entry;
            entry.id = idFor (ranged->paramID);
            entry.parameter = ranged;

            // Boolean and discrete parameters are marked as stepped, so the host offers fixed
            // steps for them and no continuous sweep.
            if (ranged->isBoolean() || ranged->isDiscrete())
                entry.flags |= CLAP_PARAM_IS_STEPPED;

            if (ranged->isAutomatable())
                entry.flags |= CLAP_PARAM_IS_AUTOMATABLE;

            // The entry's position is recorded before push_back: with a non-ranged parameter at
            // index 1, processor index 2 maps to entry 1.
            byProcessorIndex[(size_t) i] = (int) entries.size();
            entries.push_back (entry);
        }

        // Runs last, so any bypass the table adds itself sits after all of the processor's
        // parameters.
        addBypass (processor);
    }

    void ParameterTable::addBypass (juce::AudioProcessor& processor)
    {
        auto* processorBypass = processor.getBypassParameter();

        for (auto& entry : entries)
        {
            // Entries from the constructor never have a null parameter, so a processor without a
            // bypass never matches here.
            if (entry.parameter == processorBypass)
            {
                entry.flags |= CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED;
                return;
            }
        }

        Entry entry;

        if (processorBypass != nullptr)
        {
            // The processor's bypass outside its parameter list: shown all the
            // same, and the processor watches it itself.
            entry.parameter = dynamic_cast<juce::RangedAudioParameter*> (processorBypass);

            // A bypass that is not a RangedAudioParameter gets no entry at all, and the host is
            // shown no bypass.
            if (entry.parameter == nullptr)
                return;

            entry.id = idFor (entry.parameter->paramID);
        }
        else
        {
            // The table owns this parameter. It is in no processor list, so its getParameterIndex
            // stays negative and it has no listeners.
            ownBypass = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "byps", 1 }, "Bypass", false);
            entry.parameter = ownBypass.get();
            entry.id = ownBypassId;
        }

        entry.flags = CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE;
        entries.push_back (entry);
    }

    bool ParameterTable::bypassesProcessor() const noexcept
    {
        // Reads only the table's own bypass. When the processor supplies its own bypass, this is
        // always false.
        return ownBypass != nullptr && ownBypass->get();
    }

    clap_id ParameterTable::idFor (const juce::String& parameterId) noexcept
    {
        // The hash is masked to 31 bits, so the top bit of an id is always clear. A hash of -1
        // (0xffffffff) gives 0x7fffffff.
        return static_cast<clap_id> (static_cast<juce::uint32> (parameterId.hashCode()) & 0x7fffffffu);
    }

    const ParameterTable::Entry* ParameterTable::at (uint32_t index) const noexcept
    {
        return index < entries.size() ? &entries[index] : nullptr;
    }

    const ParameterTable::Entry* ParameterTable::find (clap_id id) const noexcept
    {
        // A linear scan. If two text ids hash to the same value, the earlier entry always wins.
        for (const auto& entry : entries)
            if (entry.id == id)
                return &entry;

        return nullptr;
    }

    const ParameterTable::Entry* ParameterTable::forProcessorIndex (int index) const noexcept
    {
        // Rejects negative indices, indices past the processor's list, and parameters that were
        // skipped as non-ranged.
        if (index < 0 || (size_t) index >= byProcessorIndex.size() || byProcessorIndex[(size_t) index] < 0)
            return nullptr;

        return &entries[(size_t) byProcessorIndex[(size_t) index]];
    }

    bool ParameterTable::fillInfo (uint32_t index, clap_param_info_t& info) const
    {
        const auto* entry = at (index);

        if (entry == nullptr)
            return false;

        info = {};
        info.id = entry->id;
        info.flags = entry->flags;
        info.cookie = nullptr;
        // The name is requested with at most CLAP_NAME_SIZE - 1 characters, which leaves room for
        // the terminator in info.name.
        copyText (entry->parameter->getName (CLAP_NAME_SIZE - 1), info.name, sizeof (info.name));
        info.module[0] = '\0';

        const auto& range = entry->parameter->getNormalisableRange();
        // min and max are plain values taken from the range ends, while the default is converted
        // from the parameter's normalised default.
        info.min_value = range.start;
        info.max_value = range.end;
        info.default_value = plainValue (*entry, entry->parameter->getDefaultValue());
        return true;
    }

    double ParameterTable::plainValue (const Entry& entry, float normalised) noexcept
    {
        // The normalised input is clamped first, so a value like 1.2 reports the range end.
        return static_cast<double> (entry.parameter->convertFrom0to1 (juce::jlimit (0.0f, 1.0f, normalised)));
    }

    double ParameterTable::currentPlainValue (const Entry& entry) noexcept
    {
        return plainValue (entry, entry.parameter->getValue());
    }

    bool ParameterTable::normalisedFor (const Entry& entry, double plain, float& normalised) noexcept
    {
        if (! std::isfinite (plain))
            return false;

        const auto& range = entry.parameter->getNormalisableRange();
        // A plain value is clamped to the range before conversion. For a 20..20000 range, 30000
        // becomes 20000 and then normalised 1.0.
        const auto limited = juce::jlimit (static_cast<double> (range.start), static_cast<double> (range.end), plain);
        normalised = juce::jlimit (0.0f, 1.0f, entry.parameter->convertTo0to1 (static_cast<float> (limited)));
        return true;
    }

    bool ParameterTable::valueToText (const Entry& entry, double plain, char* buffer, uint32_t capacity)
    {
        float normalised = 0.0f;

        // A null or zero-sized buffer, or a NaN or infinite value, fails before any text is made.
        if (buffer == nullptr || capacity == 0 || ! normalisedFor (entry, plain, normalised))
            return false;

        copyText (entry.parameter->getText (normalised, 0), buffer, capacity);
        return true;
    }

    bool ParameterTable::textToValue (const Entry& entry, const char* text, double& plain)
    {
        if (text == nullptr)
            return false;

        // Surrounding whitespace is trimmed, so input made only of spaces counts as empty and
        // fails.
        const auto asString = juce::String::fromUTF8 (text).trim();

        if (asString.isEmpty())
            return false;

        // getValueForText gives a normalised value, which is mapped back to plain. The isfinite
        // check rejects a conversion that produced NaN.
        plain = plainValue (entry, entry.parameter->getValueForText (asString));
        return std::isfinite (plain);
    }

    //==============================================================================
    HostChangeQueue::HostChangeQueue (size_t numParameters) : overflowed (numParameters) {}

    void HostChangeQueue::push (int processorIndex, float normalised) noexcept
    {
        if (fifo.getFreeSpace() > 0)
        {
            const auto scope = fifo.write (1);
            // One slot is reserved. It lands in the first block unless the write wrapped, and in
            // that case it lands in the second.
            changes[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)] = { processorIndex, normalised };
            return;
        }

        // With the FIFO full, only a flag is set. drain later delivers the parameter's current
        // value, so in-between values are lost but the last one isn't. An index out of range is
        // dropped.
        if (processorIndex >= 0 && (size_t) processorIndex < overflowed.size())
        {
            overflowed[(size_t) processorIndex] = true;
            anyOverflow = true;
        }
    }

    bool HostChangeQueue::hasPending() const noexcept
    {
        return fifo.getNumReady() > 0 || anyOverflow.load();
    }

    //==============================================================================
    PluginChangeQueue::PluginChangeQueue (size_t numParameters) : gestureOpen (numParameters, false) {}

    void PluginChangeQueue::add (const Item& item)
    {
        // Full: the oldest waiting item makes room. The host then misses a
        // step of a fast gesture, never its latest value.
        if (count == capacity)
        {
            // With capacity 1024 and head 5, head moves to 6 and the new item is written at (6 +
            // 1023) % 1024 = 5, the slot just freed. Callers hold the lock.
            head = (head + 1) % capacity;
            --count;
        }

        items[(head + count) % capacity] = item;
        ++count;
        pending = true;
    }

    void PluginChangeQueue::gestureBegin (int processorIndex, clap_id id)
    {
        const std::lock_guard<std::mutex> guard (lock);

        // A second begin for a parameter whose gesture is already open is ignored, so the host
        // never sees two begins in a row.
        if (processorIndex < 0 || (size_t) processorIndex >= gestureOpen.size() || gestureOpen[(size_t) processorIndex])
            return;

        gestureOpen[(size_t) processorIndex] = true;
        add ({ Kind::begin, id, 0.0 });
    }

    void PluginChangeQueue::value (int processorIndex, clap_id id, double plain)
    {
        const std::lock_guard<std::mutex> guard (lock);

        const bool inGesture = processorIndex >= 0 && (size_t) processorIndex < gestureOpen.size()
                               && gestureOpen[(size_t) processorIndex];

        // A value outside a gesture becomes three items: begin, value, end.
        if (! inGesture)
            add ({ Kind::begin, id, 0.0 });

        add ({ Kind::value, id, plain });

        if (! inGesture)
            add ({ Kind::end, id, 0.0 });
    }

    void PluginChangeQueue::gestureEnd (int processorIndex, clap_id id)
    {
        const std::lock_guard<std::mutex> guard (lock);

        // An end with no open gesture is ignored, so a stray end never reaches the host.
        if (processorIndex < 0 || (size_t) processorIndex >= gestureOpen.size() || ! gestureOpen[(size_t) processorIndex])
            return;

        gestureOpen[(size_t) processorIndex] = false;
        add ({ Kind::end, id, 0.0 });
    }

    void PluginChangeQueue::drainTo (const clap_output_events_t& out, bool mayWait)
    {
        // pending is read without the lock, so a call with nothing queued skips locking
        // altogether.
        if (out.try_push == nullptr || ! pending.load())
            return;

        std::unique_lock<std::mutex> guard (lock, std::defer_lock);

        if (mayWait)
            guard.lock();
        else if (! guard.try_lock())
            return;

        while (count > 0)
        {
            const auto& item = items[head];
            bool pushed = false;

            if (item.kind == Kind::value)
            {
                clap_event_param_value_t event {};
                event.header.size = sizeof (event);
                event.header.space_id = ClapAbi::coreEventSpace;
                event.header.type = CLAP_EVENT_PARAM_VALUE;
                event.param_id = item.id;
                event.note_id = -1;
                event.port_index = -1;
                event.channel = -1;
                event.key = -1;
                event.value = item.plain;
                pushed = out.try_push (&out, &event.header);
            }
            else
            {
                clap_event_param_gesture_t event {};
                event.header.size = sizeof (event);
                event.header.space_id = ClapAbi::coreEventSpace;
                event.header.type = item.kind == Kind::begin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END;
                event.param_id = item.id;
                pushed = out.try_push (&out, &event.header);
            }

            // The refused item stays at head, and the next call retries it first, so the order is
            // kept.
            if (! pushed)
                break;

            head = (head + 1) % capacity;
            --count;
        }

        // Updated while the lock is still held, so it matches count at this moment.
        pending = count > 0;
    }
} // namespace HalvoraClap
