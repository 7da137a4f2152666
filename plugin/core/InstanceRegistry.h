#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

namespace KSW
{
    class PluginProcessor;

    // The live plug-in instances of this process. Instances count it to
    // choose how they look for units, and hand a control change to every
    // other instance through it, so that instances bound to the same unit
    // show the same values.
    //
    // One registry exists while any instance holds it; the last holder ends
    // it and the next instance starts a new, empty one.
    class InstanceRegistry
    {
    public:
        // How other instances reach one: (unit address, control index, value).
        using RemoteChange = std::function<void (const juce::String&, int, float)>;

        // The process-wide registry, created when nobody holds one.
        static std::shared_ptr<InstanceRegistry> getInstance();

        InstanceRegistry() = default;
        ~InstanceRegistry() = default;

        // Lists `owner` last, reachable through `onRemoteChange`.
        void addEntry (PluginProcessor* owner, RemoteChange onRemoteChange);

        // Removes the first entry of `owner`; the others keep their order.
        // From its return on, no call reaches that entry's function: a call
        // that had already started on another thread is waited for (one on
        // this very thread, which is removing its own instance from inside a
        // call, is not).
        void removeEntry (PluginProcessor* owner);

        int getNumEntries() const;

        // Calls every other listed instance with (unitAddress, index, value),
        // in registration order, on the calling thread and after the lock is
        // released, so that a called instance may use the registry itself.
        // Nothing happens for an empty address: an instance without a unit
        // has nothing to share.
        void broadcastParameterChange (PluginProcessor* sender, const juce::String& unitAddress,
                                       int controlIndex, float value);

    private:
        // Lets calls into one entry run (several at once, or nested) until
        // the entry is closed; closing waits for calls already running.
        class CallGate;

        struct Entry
        {
            PluginProcessor* owner = nullptr;
            RemoteChange onRemoteChange;
            std::shared_ptr<CallGate> gate;
        };

        juce::CriticalSection lock;
        std::vector<Entry> entries;

        JUCE_DECLARE_NON_COPYABLE (InstanceRegistry)
    };
} // namespace KSW
