#include "modules/common/RootPropertyMirror.h"
#include <juce_events/juce_events.h>

#include <memory>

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

    bool RootPropertyMirror::hasRoot() const
    {
        const juce::ScopedLock sl (lock);
        return currentRoot.isValid();
    }

    void RootPropertyMirror::changeRootOnMessageThread (std::function<void (juce::ValueTree&)> change) const
    {
        changeRootOnMessageThreadIf ([] (const Snapshot&) { return true; }, std::move (change));
    }

    bool RootPropertyMirror::changeRootOnMessageThreadIf (const std::function<bool (const Snapshot&)>& condition,
                                                          std::function<void (juce::ValueTree&)> change) const
    {
        // Moving a tree handle edits the tree's own listener bookkeeping,
        // which only the message thread may touch, and a queued message is
        // moved on its way. A handle copied once here (copying touches no
        // bookkeeping) travels behind a pointer instead.
        std::shared_ptr<const juce::ValueTree> root;

        {
            const juce::ScopedLock sl (lock);

            if (! condition (current))
                return false;

            root = std::make_shared<const juce::ValueTree> (currentRoot);
        }

        juce::MessageManager::callAsync ([root, change = std::move (change)]
        {
            auto tree = *root;

            if (tree.isValid())
                change (tree);
        });

        return true;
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

        for (const auto& property : watched)
            if (state.hasProperty (property))
                fresh.values.set (property, state.getProperty (property));

        const juce::ScopedLock sl (lock);
        currentRoot = state;
        current = std::move (fresh);
    }
} // namespace KSW
