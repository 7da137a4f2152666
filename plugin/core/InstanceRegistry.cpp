#include "plugin/core/InstanceRegistry.h"

#include <algorithm>

namespace KSW
{
    class InstanceRegistry::CallGate
    {
    public:
        // Runs `call` unless the gate is closed; the entry stays open while
        // it runs.
        void callIfOpen (const RemoteChange& call, const juce::String& unitAddress, int index, float value)
        {
            const juce::ScopedReadLock readLock (gateLock);

            if (open)
                call (unitAddress, index, value);
        }

        // Waits for calls running on other threads to end. The lock lets the
        // only reader take it for writing, so an instance removed from inside
        // its own call does not wait for itself.
        void close()
        {
            const juce::ScopedWriteLock writeLock (gateLock);
            open = false;
        }

    private:
        juce::ReadWriteLock gateLock;
        bool open = true;
    };

    //==============================================================================
    std::shared_ptr<InstanceRegistry> InstanceRegistry::getInstance()
    {
        static juce::SpinLock instanceLock;
        static std::weak_ptr<InstanceRegistry> instance;

        const juce::SpinLock::ScopedLockType sl (instanceLock);

        if (auto registry = instance.lock())
            return registry;

        auto registry = std::make_shared<InstanceRegistry>();
        instance = registry;
        return registry;
    }

    void InstanceRegistry::addEntry (PluginProcessor* owner, RemoteChange onRemoteChange)
    {
        auto gate = std::make_shared<CallGate>();

        const juce::ScopedLock sl (lock);
        entries.push_back ({ owner, std::move (onRemoteChange), std::move (gate) });
    }

    void InstanceRegistry::removeEntry (PluginProcessor* owner)
    {
        std::shared_ptr<CallGate> gate;

        {
            const juce::ScopedLock sl (lock);

            const auto entry = std::find_if (entries.begin(), entries.end(),
                                             [owner] (const Entry& e) { return e.owner == owner; });

            if (entry == entries.end())
                return;

            gate = std::move (entry->gate);
            entries.erase (entry);
        }

        // Outside the registry's lock: a call under way may itself use the registry.
        gate->close();
    }

    int InstanceRegistry::getNumEntries() const
    {
        const juce::ScopedLock sl (lock);
        return static_cast<int> (entries.size());
    }

    void InstanceRegistry::broadcastParameterChange (PluginProcessor* sender, const juce::String& unitAddress,
                                                     int controlIndex, float value)
    {
        if (unitAddress.isEmpty())
            return;

        std::vector<std::pair<RemoteChange, std::shared_ptr<CallGate>>> receivers;

        {
            const juce::ScopedLock sl (lock);
            receivers.reserve (entries.size());

            for (const auto& entry : entries)
                if (entry.owner != sender && entry.onRemoteChange)
                    receivers.emplace_back (entry.onRemoteChange, entry.gate);
        }

        for (const auto& [call, gate] : receivers)
            gate->callIfOpen (call, unitAddress, controlIndex, value);
    }
} // namespace KSW
