/*
 * Opens its own connection to the default X display and creates a plain top-level window there,
 * for a plug-in editor to embed into; tests then inspect what got embedded. If the display cannot
 * be opened, display and window stay empty, and children, drain and the destructor do nothing.
 * children lists the direct child windows with their sizes and whether they are viewable. drain
 * throws away pending events, and displayProblem reports whether any display can be used.
 */
#include "tests/clap/XParentWindow.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace ClapTests
{
    namespace
    {
        // The header holds the Display as void*, so each use casts it back here.
        Display* asDisplay (void* d) { return static_cast<Display*> (d); }
    } // namespace

    XParentWindow::XParentWindow (int width, int height)
    {
        auto* d = XOpenDisplay (nullptr);

        // On failure display stays null and window 0, so isOpen reports false.
        if (d == nullptr)
            return;

        display = d;
        const auto screen = DefaultScreen (d);
        window = XCreateSimpleWindow (d, RootWindow (d, screen), 0, 0, (unsigned) width, (unsigned) height, 0,
                                      BlackPixel (d, screen), BlackPixel (d, screen));
        XMapWindow (d, window);
        // XSync waits for the server to create and map the window before the constructor returns,
        // so its id is usable at once.
        XSync (d, False);
    }

    XParentWindow::~XParentWindow()
    {
        if (display == nullptr)
            return;

        if (window != 0)
            XDestroyWindow (asDisplay (display), window);

        XCloseDisplay (asDisplay (display));
    }

    std::vector<XParentWindow::Child> XParentWindow::children() const
    {
        std::vector<Child> result;

        if (display == nullptr || window == 0)
            return result;

        auto* d = asDisplay (display);
        // Flushes this connection and waits for the server, so the query sees every request of
        // this connection already carried out.
        XSync (d, False);

        Window root = 0, parent = 0;
        Window* list = nullptr;
        unsigned int count = 0;

        if (XQueryTree (d, window, &root, &parent, &list, &count) == 0)
            return result;

        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes attributes {};

            // A child whose attributes cannot be read is left out; mapped is true only for
            // IsViewable, which also needs this window itself to be mapped.
            if (XGetWindowAttributes (d, list[i], &attributes) != 0)
                result.push_back ({ list[i], attributes.width, attributes.height, attributes.map_state == IsViewable });
        }

        // The list is allocated by Xlib and is freed with XFree.
        if (list != nullptr)
            XFree (list);

        return result;
    }

    void XParentWindow::drain()
    {
        if (display == nullptr)
            return;

        auto* d = asDisplay (display);

        while (XPending (d) > 0)
        {
            XEvent event;
            XNextEvent (d, &event);
        }
    }

    std::string displayProblem()
    {
        // Checking DISPLAY first gives a clearer message; an empty result means a display opened
        // and closed.
        if (std::getenv ("DISPLAY") == nullptr)
            return "no DISPLAY: run the tests under xvfb-run";

        auto* d = XOpenDisplay (nullptr);

        if (d == nullptr)
            return "the X display cannot be opened";

        XCloseDisplay (d);
        return {};
    }
} // namespace ClapTests
