#pragma once

namespace HostProbe
{
    // Keeps the libraries of the window system loaded for the life of the
    // process, as a host that links them does. Call once at start-up, before
    // the first window opens.
    void keepWindowSystemLoaded();
} // namespace HostProbe
