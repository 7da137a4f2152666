#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <initializer_list>

namespace KSW
{
    // A copy of chosen root properties of the state tree, for work that runs
    // off the message thread.
    //
    // The tree is written on the message thread (and, rarely, on a host's
    // thread); reading it from a pool thread at the same time is a data race.
    // The mirror listens on the tree object itself, so every write of a
    // chosen root property, and every replacement of the whole tree, is
    // copied under a lock by the thread that makes it. A job takes one
    // snapshot when it starts and works from those values.
    class RootPropertyMirror final : private juce::ValueTree::Listener
    {
    public:
        struct Snapshot
        {
            juce::NamedValueSet values;    // the chosen properties present on the root

            juce::var operator[] (const juce::Identifier& property) const { return values[property]; }
            juce::String text (const juce::Identifier& property) const { return values[property].toString(); }
        };

        // `state` is the owner's tree member; the mirror listens on it and
        // must be destroyed before it.
        RootPropertyMirror (juce::ValueTree& state, std::initializer_list<juce::Identifier> properties);
        ~RootPropertyMirror() override;

        // Any thread.
        Snapshot snapshot() const;
        bool hasRoot() const;

        // Any thread: applies `change` on the message thread to the root as
        // it is now, so that a change posted before the owner replaced its
        // tree lands on the tree it was meant for.
        void changeRootOnMessageThread (std::function<void (juce::ValueTree&)> change) const;

        // Any thread: as above, but only when `condition` holds for the
        // chosen properties, which are read in the same step as the root
        // is taken. A change decided from one root's values (a property
        // set only while the root has none) thus never lands on a tree that
        // replaced it in between. `condition` runs under the mirror's lock
        // and must only read the snapshot. True when the change was posted.
        bool changeRootOnMessageThreadIf (const std::function<bool (const Snapshot&)>& condition,
                                          std::function<void (juce::ValueTree&)> change) const;

    private:
        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
        void valueTreeRedirected (juce::ValueTree& tree) override;

        void copyWholeRoot();

        juce::ValueTree& state;
        const juce::Array<juce::Identifier> watched;

        mutable juce::CriticalSection lock;
        juce::ValueTree currentRoot;
        Snapshot current;

        JUCE_DECLARE_NON_COPYABLE (RootPropertyMirror)
    };
} // namespace KSW
