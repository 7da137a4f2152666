#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Bounds of the given size centred in the main display's work area (the
// area left free by task bars and docks); at the origin without a display.
inline juce::Rectangle<int> centredOnMainDisplay (int width, int height)
{
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        return display->userArea.withSizeKeepingCentre (width, height);

    return { width, height };
}
