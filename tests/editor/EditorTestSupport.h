#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/editor/UrlLauncher.h"

#include <vector>

namespace EditorTestSupport
{
    // Writes a snapshot into the build tree's test-output/editor folder, for
    // a person to look at; returns the file.
    juce::File saveSnapshot (const juce::Image& image, const juce::String& name);

    // What the component draws at its own size, without any window around it.
    juce::Image snapshotOf (juce::Component& component);

    // The first component below `parent` (at any depth) with this name.
    juce::Component* findChildNamed (juce::Component& parent, const juce::String& name);

    template <typename ComponentType>
    ComponentType* findChild (juce::Component& parent)
    {
        for (auto* child : parent.getChildren())
        {
            if (auto* match = dynamic_cast<ComponentType*> (child))
                return match;

            if (auto* deeper = findChild<ComponentType> (*child))
                return deeper;
        }

        return nullptr;
    }

    // Pixels where two equally sized images differ.
    juce::RectangleList<int> differingPixels (const juce::Image& a, const juce::Image& b);

    // A left-button drag delivered through the window system's entry point of
    // the component's desktop window, as a user's drag would arrive.
    void dragOnDesktop (juce::Component& onDesktop, juce::Point<float> from, juce::Point<float> to);

    // Replaces the browser for the test's lifetime and records what would
    // have been opened.
    class RecordingUrlLauncher
    {
    public:
        RecordingUrlLauncher();

        std::vector<juce::String> opened;

    private:
        UrlLauncher::ScopedHandler handler;
    };
} // namespace EditorTestSupport
