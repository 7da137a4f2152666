#pragma once

#include "plugin/clap/ClapAbi.h"

// The host's windows on this system: which window API our editor embeds
// through, and how the host's window reaches the framework as a parent.
// NativeWindowX11.cpp (Linux) and NativeWindowWin32.cpp (Windows) each
// define these; CMake builds the one of the target system.
namespace HalvoraClap
{
    // "x11" or "win32".
    const char* nativeWindowApi() noexcept;

    // The handle the framework takes as a parent window (an X11 window id,
    // an HWND); null when the host gave none.
    void* nativeParentOf (const clap_window_t& window) noexcept;
} // namespace HalvoraClap
