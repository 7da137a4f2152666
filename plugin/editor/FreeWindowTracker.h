#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Keeps track of the desktop windows the editor opens beside itself (the
// information and about windows). They belong to nobody and may outlive the
// editor; when JUCE shuts down (the last plug-in instance goes, or the
// program quits) the tracker deletes those still open, without answering
// for them, so that none is left behind.
class FreeWindowTracker : private juce::DeletedAtShutdown
{
public:
    // Called by each such window when it is created and when it is deleted.
    static void add (juce::Component& window);
    static void remove (juce::Component& window);

    static int getNumOpenWindows();

    ~FreeWindowTracker() override;

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (FreeWindowTracker)

private:
    FreeWindowTracker() = default;

    juce::Array<juce::Component*> windows;

    JUCE_DECLARE_NON_COPYABLE (FreeWindowTracker)
};
