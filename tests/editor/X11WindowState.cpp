/*
 * This code asks the X server directly whether a window is mapped. It opens a fresh display
 * connection for each query and closes it before returning, so no connection is held between
 * calls.
 */
#include "tests/editor/X11WindowState.h"

#include <X11/Xlib.h>

#include <cstdint>

namespace X11WindowState
{
    bool isMapped (void* nativeHandle)
    {
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return false;

        XWindowAttributes attributes {};
        const auto window = static_cast<Window> (reinterpret_cast<std::uintptr_t> (nativeHandle));
        const bool known = XGetWindowAttributes (display, window, &attributes) != 0;
        XCloseDisplay (display);

        return known && attributes.map_state != IsUnmapped;
    }
} // namespace X11WindowState
