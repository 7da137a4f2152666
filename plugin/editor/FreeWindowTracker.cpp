/*
 * A message-thread singleton that holds raw pointers to the free windows. JUCE deletes it at
 * shutdown, and its destructor then deletes each window still listed.
 */
#include "plugin/editor/FreeWindowTracker.h"

JUCE_IMPLEMENT_SINGLETON (FreeWindowTracker)

void FreeWindowTracker::add (juce::Component& window)
{
    JUCE_ASSERT_MESSAGE_THREAD
    getInstance()->windows.addIfNotAlreadyThere (&window);
}

void FreeWindowTracker::remove (juce::Component& window)
{
    // remove never creates the tracker just to find nothing in it.
    JUCE_ASSERT_MESSAGE_THREAD

    if (auto* tracker = getInstanceWithoutCreating())
        tracker->windows.removeAllInstancesOf (&window);
}

// Counts the windows still listed; 0 before any window was added or after shutdown.
int FreeWindowTracker::getNumOpenWindows()
{
    if (auto* tracker = getInstanceWithoutCreating())
        return tracker->windows.size();

    return 0;
}

FreeWindowTracker::~FreeWindowTracker()
{
    // Gone from view first, so that the windows' own remove() calls find nothing.
    clearSingletonInstance();

    const auto stillOpen = std::exchange (windows, {});

    for (int i = stillOpen.size(); --i >= 0;)
        delete stillOpen.getUnchecked (i);
}
