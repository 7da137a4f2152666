// JUCE looks up the window-manager atoms (WM_PROTOCOLS, WM_STATE, ...) with
// "only if it exists" and then uses them unchecked when it creates a window.
// A window manager interns them on a desktop; the bare virtual display the
// tests run on has none, so every window would fail with BadAtom. This test
// environment interns them before any test opens the display, and keeps its
// connection until the tests end, so the display server does not reset and
// forget them in between. Programs the tests start on the same display (the
// host probe with a plug-in's windows) find them there too.
//
// Every test executable compiles this file (tests/CMakeLists.txt): it
// registers itself when the program loads, which a library member that
// nothing refers to would never do. Kept apart from JUCE code: Xlib's macros clash
// with JUCE's names.
//
// A plug-in's host (and JUCE's own standalone wrapper) installs an X error
// handler; the test process is neither, so Xlib's default handler would end
// the whole run on the first error. Such errors come from the window system
// racing JUCE, e.g. a focus event naming a window just destroyed; like a
// host, the environment reports them and carries on.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdio>

namespace
{
    int reportXError (Display* display, XErrorEvent* event)
    {
        char text[128] = {};
        XGetErrorText (display, event->error_code, text, sizeof (text) - 1);
        std::fprintf (stderr, "X error ignored: %s (request %d, resource 0x%lx)\n", text, (int) event->request_code,
                      (unsigned long) event->resourceid);
        return 0;
    }

    class WindowManagerAtoms : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            XSetErrorHandler (reportXError);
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
