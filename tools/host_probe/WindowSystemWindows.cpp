#include "WindowSystem.h"

namespace HostProbe
{
    // The window system's DLLs (user32, gdi32) are linked into the program
    // and stay loaded anyway.
    void keepWindowSystemLoaded() {}
} // namespace HostProbe
