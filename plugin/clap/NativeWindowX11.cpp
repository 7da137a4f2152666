#include "plugin/clap/NativeWindow.h"

#include <juce_core/juce_core.h>

namespace HalvoraClap
{
    const char* nativeWindowApi() noexcept
    {
        return ClapAbi::windowApiX11;
    }

    void* nativeParentOf (const clap_window_t& window) noexcept
    {
        // The framework's X11 peer reads its parent's window id from the pointer.
        return reinterpret_cast<void*> (static_cast<juce::pointer_sized_uint> (window.x11));
    }
} // namespace HalvoraClap
