// JUCE looks up the window-manager atoms (WM_PROTOCOLS, WM_STATE, ...) with
// "only if it exists" and then uses them unchecked when it creates a window.
// A window manager interns them on a desktop; the bare virtual display the
// tests run on has none, so every window would fail with BadAtom. This test
// environment interns them before any test opens the display, and keeps its
// connection until the tests end, so the display server does not reset and
// forget them in between. Kept apart from JUCE code: Xlib's macros clash
// with JUCE's names.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

namespace
{
    class WindowManagerAtoms : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            display = XOpenDisplay (nullptr);

            if (display == nullptr)
                return;

            static const char* const names[] = {
                "WM_PROTOCOLS",        "WM_TAKE_FOCUS",        "WM_DELETE_WINDOW",      "WM_CHANGE_STATE",
                "WM_STATE",            "_NET_WM_PING",         "_NET_WM_WINDOW_TYPE",   "_NET_WM_WINDOW_TYPE_NORMAL",
                "_NET_WM_STATE",       "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_ABOVE",
            };

            for (const auto* name : names)
                XInternAtom (display, name, False);

            XSync (display, False);
        }

        void TearDown() override
        {
            if (display != nullptr)
                XCloseDisplay (display);

            display = nullptr;
        }

    private:
        Display* display = nullptr;
    };

    [[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment (new WindowManagerAtoms());
} // namespace
