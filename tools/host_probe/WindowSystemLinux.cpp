#include "WindowSystem.h"

#include <dlfcn.h>
#include <initializer_list>

namespace HostProbe
{
    // JUCE opens the X11 libraries at run time and closes them at shutdown;
    // once unmapped, the caches Xlib keeps in its own globals read as leaks
    // to LeakSanitizer in a sanitizer build. A host that links the window
    // system keeps it for the life of the process, and so does the probe.
    void keepWindowSystemLoaded()
    {
        for (const auto* library : { "libX11.so.6", "libXext.so.6", "libXcursor.so.1",
                                     "libXinerama.so.1", "libXrender.so.1", "libXrandr.so.2" })
        {
            // The handle is deliberately never closed.
            dlopen (library, RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE);
        }
    }
} // namespace HostProbe
