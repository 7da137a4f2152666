#pragma once

// What the window system itself says about a window, beside what JUCE
// believes. Kept apart from JUCE code: Xlib's macros clash with JUCE's names.
namespace X11WindowState
{
    // Whether the window with this native handle (a JUCE peer's) is mapped
    // on the display named by DISPLAY. False when it cannot be asked.
    bool isMapped (void* nativeHandle);
} // namespace X11WindowState
