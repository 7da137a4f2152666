#include "modules/common/RootPropertyMirror.h"

namespace KSW
{
    RootPropertyMirror::RootPropertyMirror (juce::ValueTree& stateToMirror,
                                            std::initializer_list<juce::Identifier> properties)
        : state (stateToMirror),
          watched (properties)
    {
        copyWholeRoot();
        state.addListener (this);
    }

    RootPropertyMirror::~RootPropertyMirror()
    {
        state.removeListener (this);
    }

    RootPropertyMirror::Snapshot RootPropertyMirror::snapshot() const
    {
        const juce::ScopedLock sl (lock);
        return current;
    }

    juce::ValueTree RootPropertyMirror::root() const
    {
        const juce::ScopedLock sl (lock);
        return current.root;
    }

    // On the thread that writes the tree. Changes of the same names on child
    // trees (entries of the device list) are not root properties.
    void RootPropertyMirror::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
    {
        if (! watched.contains (property) || tree != state)
            return;

        const auto& value = tree.getProperty (property);
        const bool present = tree.hasProperty (property);

        const juce::ScopedLock sl (lock);

        if (present)
            current.values.set (property, value);
        else
            current.values.remove (property);
    }

    void RootPropertyMirror::valueTreeRedirected (juce::ValueTree&)
    {
        copyWholeRoot();
    }

    void RootPropertyMirror::copyWholeRoot()
    {
        Snapshot fresh;
        fresh.root = state;

        for (const auto& property : watched)
            if (state.hasProperty (property))
                fresh.values.set (property, state.getProperty (property));

        const juce::ScopedLock sl (lock);
        current = std::move (fresh);
    }
} // namespace KSW
