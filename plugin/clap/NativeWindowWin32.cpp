#include "plugin/clap/NativeWindow.h"

namespace HalvoraClap
{
    const char* nativeWindowApi() noexcept
    {
        return ClapAbi::windowApiWin32;
    }

    void* nativeParentOf (const clap_window_t& window) noexcept
    {
        // An HWND, which the framework's Windows peer takes as it is.
        return window.win32;
    }
} // namespace HalvoraClap
