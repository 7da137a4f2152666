/*
 * Starts a private virtual X server (Xvfb) in a child process and learns which display it took,
 * then lets tests connect to that display and drive windows on it. The constructor forks and execs
 * the server, which writes its display number down a pipe; the destructor stops and reaps it.
 * WindowDriver opens a connection, mutes X errors for its whole life, finds viewable top-level
 * windows by title, and sends synthetic mouse clicks and key presses to them with XSendEvent. On
 * any failure the constructor leaves lastError set instead of throwing.
 */
#include "tests/tools/PrivateDisplay.h"

#include "tests/tools/ChildProcessRun.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ToolTests
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // serverStartMs bounds the wait for the display number; serverStopMs is used once after
        // SIGTERM and again after SIGKILL.
        constexpr int serverStartMs = 10000;
        constexpr int serverStopMs = 3000;
        constexpr int pollStepMs = 20;

        // What a window manager would intern; JUCE uses them unchecked.
        const char* const windowManagerAtoms[] = {
            "WM_PROTOCOLS",        "WM_TAKE_FOCUS",        "WM_DELETE_WINDOW",      "WM_CHANGE_STATE",
            "WM_STATE",            "_NET_WM_PING",         "_NET_WM_WINDOW_TYPE",   "_NET_WM_WINDOW_TYPE_NORMAL",
            "_NET_WM_STATE",       "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_ABOVE",
        };

        // A window may go between listing and asking about it.
        int ignoreErrors (Display*, XErrorEvent*)
        {
            // Returning 0 drops the error, so a call on a window that has vanished just fails
            // instead of reaching Xlib's default handler, which ends the process.
            return 0;
        }

        // Returns true only once waitpid has reaped the child, polling every pollStepMs; this
        // keeps the stopped server from lingering as a zombie.
        bool waitForExit (pid_t pid, int timeoutMs)
        {
            const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

            while (Clock::now() < deadline)
            {
                int status = 0;

                if (::waitpid (pid, &status, WNOHANG) == pid)
                    return true;

                std::this_thread::sleep_for (std::chrono::milliseconds (pollStepMs));
            }

            return false;
        }
    } // namespace

    //==============================================================================
    PrivateDisplay::PrivateDisplay()
    {
        // With no Xvfb on the path, lastError is set and nothing is forked.
        const auto xvfb = findOnPath ("Xvfb");

        if (xvfb.empty())
        {
            lastError = "Xvfb is not installed";
            return;
        }

        // The read end stays with this process; the write end's descriptor number goes to Xvfb. A
        // plain pipe() is not close-on-exec, so the write end survives execv.
        int ends[2] = { -1, -1 };

        if (::pipe (ends) != 0)
        {
            lastError = "no pipe";
            return;
        }

        // The server picks a free display itself and writes its number to
        // the descriptor it is given.
        const auto descriptor = std::to_string (ends[1]);
        // The pointer vector is built before fork, so the child only redirects descriptors and
        // calls execv; its pointers refer into arguments, which must outlive the call.
        std::vector<std::string> arguments { xvfb, "-displayfd", descriptor, "-screen", "0", "1600x900x24", "-nolisten", "tcp" };
        std::vector<char*> argv;

        for (auto& argument : arguments)
            argv.push_back (argument.data());

        argv.push_back (nullptr);

        server = ::fork();

        // The child takes its own process group and silences its standard streams; if execv fails,
        // _exit(127) keeps it from running the rest of the test.
        if (server == 0)
        {
            ::setpgid (0, 0);
            ::close (ends[0]);

            const int devNull = ::open ("/dev/null", O_RDWR);

            if (devNull >= 0)
            {
                ::dup2 (devNull, STDIN_FILENO);
                ::dup2 (devNull, STDOUT_FILENO);
                ::dup2 (devNull, STDERR_FILENO);
            }

            ::execv (argv[0], argv.data());
            ::_exit (127);
        }

        ::close (ends[1]);

        // The write end is closed first so that a failed exec or a dead server gives end-of-file
        // on the read end, ending the loop below instead of waiting out the deadline.
        if (server < 0)
        {
            ::close (ends[0]);
            lastError = "fork failed";
            return;
        }

        // The number is read byte by byte until a newline: if the server writes "7\n", displayName
        // becomes ":7". Each poll waits 100 ms, then the deadline is checked again; end-of-file or
        // a read error stops at once.
        std::string number;
        const auto deadline = Clock::now() + std::chrono::milliseconds (serverStartMs);

        while (Clock::now() < deadline)
        {
            pollfd pending { ends[0], POLLIN, 0 };

            if (::poll (&pending, 1, pollStepMs * 5) <= 0)
                continue;

            char byte = 0;

            if (::read (ends[0], &byte, 1) != 1)
                break;

            if (byte == '\n')
            {
                displayName = ":" + number;
                break;
            }

            number += byte;
        }

        ::close (ends[0]);

        // The server may still be running here; the destructor stops it either way.
        if (displayName.empty())
            lastError = "Xvfb did not report a display";
    }

    PrivateDisplay::~PrivateDisplay()
    {
        // A negative pid from a failed fork skips the signals.
        if (server <= 0)
            return;

        ::kill (server, SIGTERM);

        // SIGTERM first, SIGKILL only if the server has not exited within serverStopMs.
        if (! waitForExit (server, serverStopMs))
        {
            ::kill (server, SIGKILL);
            waitForExit (server, serverStopMs);
        }
    }

    //==============================================================================
    struct WindowDriver::State
    {
        Display* display = nullptr;
        XErrorHandler previousHandler = nullptr;

        // XGetWMName returns 0 on failure; the title is copied by its item count, not up to a
        // terminator, and the server's buffer is freed.
        std::string titleOf (Window window) const
        {
            XTextProperty property {};

            if (XGetWMName (display, window, &property) == 0 || property.value == nullptr)
                return {};

            std::string title (reinterpret_cast<const char*> (property.value), property.nitems);
            XFree (property.value);
            return title;
        }

        // Only direct children of the root are searched. XQueryTree lists them bottom to top in
        // stacking order, so walking backwards returns the topmost viewable window with that exact
        // title, or 0.
        Window findWindow (const std::string& title) const
        {
            Window root = DefaultRootWindow (display), parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;

            if (XQueryTree (display, root, &root, &parent, &children, &count) == 0)
                return 0;

            Window found = 0;

            for (unsigned int i = count; i-- > 0 && found == 0;)
            {
                XWindowAttributes attributes {};

                if (XGetWindowAttributes (display, children[i], &attributes) != 0 && attributes.map_state == IsViewable
                    && titleOf (children[i]) == title)
                    found = children[i];
            }

            if (children != nullptr)
                XFree (children);

            return found;
        }

        // Root coordinates are filled in as a real event would carry them. The release passes
        // Button1Mask because the button is still down at that moment. XSendEvent returns 0 only
        // if the event could not be converted.
        bool sendButton (Window window, int type, int x, int y, unsigned int state)
        {
            int rootX = 0, rootY = 0;
            Window child = 0;
            XTranslateCoordinates (display, window, DefaultRootWindow (display), x, y, &rootX, &rootY, &child);

            XEvent event {};
            event.xbutton.type = type;
            event.xbutton.display = display;
            event.xbutton.window = window;
            event.xbutton.root = DefaultRootWindow (display);
            event.xbutton.subwindow = 0;
            event.xbutton.time = CurrentTime;
            event.xbutton.x = x;
            event.xbutton.y = y;
            event.xbutton.x_root = rootX;
            event.xbutton.y_root = rootY;
            event.xbutton.state = state;
            event.xbutton.button = Button1;
            event.xbutton.same_screen = True;

            const auto mask = type == ButtonPress ? ButtonPressMask : ButtonReleaseMask;
            return XSendEvent (display, window, True, mask, &event) != 0;
        }

        bool sendKey (Window window, int type, KeyCode code)
        {
            XEvent event {};
            event.xkey.type = type;
            event.xkey.display = display;
            event.xkey.window = window;
            event.xkey.root = DefaultRootWindow (display);
            event.xkey.time = CurrentTime;
            event.xkey.same_screen = True;
            event.xkey.keycode = code;

            const auto mask = type == KeyPress ? KeyPressMask : KeyReleaseMask;
            return XSendEvent (display, window, True, mask, &event) != 0;
        }
    };

    // The handler is process-wide: it is installed before connecting and the previous one is
    // restored in the destructor. XSync waits until the server has handled every atom request.
    WindowDriver::WindowDriver (const std::string& displayName)
        : state (std::make_unique<State>())
    {
        state->previousHandler = XSetErrorHandler (ignoreErrors);
        state->display = XOpenDisplay (displayName.c_str());

        if (state->display == nullptr)
            return;

        for (const auto* name : windowManagerAtoms)
            XInternAtom (state->display, name, False);

        XSync (state->display, False);
    }

    WindowDriver::~WindowDriver()
    {
        if (state->display != nullptr)
            XCloseDisplay (state->display);

        XSetErrorHandler (state->previousHandler);
    }

    bool WindowDriver::connected() const
    {
        return state->display != nullptr;
    }

    // One search runs even with a timeout of 0; after that the title is polled every pollStepMs
    // until the deadline.
    WindowDriver::WindowId WindowDriver::waitForWindow (const std::string& title, int timeoutMs)
    {
        if (! connected())
            return 0;

        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            if (const auto window = state->findWindow (title); window != 0)
                return window;

            if (Clock::now() >= deadline)
                return 0;

            std::this_thread::sleep_for (std::chrono::milliseconds (pollStepMs));
        }
    }

    bool WindowDriver::hasWindow (const std::string& title)
    {
        return connected() && state->findWindow (title) != 0;
    }

    bool WindowDriver::click (WindowId window, int x, int y)
    {
        if (! connected())
            return false;

        // The pointer is moved to the point too, so its position matches the event.
        XWarpPointer (state->display, None, window, 0, 0, 0, 0, x, y);

        // A plug-in's editor lives in a window of its own inside the host's:
        // the click goes to the innermost window under the point, as the
        // server itself would deliver it.
        Window target = window;
        int targetX = x, targetY = y;

        // Translating a window onto itself yields the child under the point; each level moves the
        // point into that child's coordinates, and the descent stops after 16 levels or at a
        // window with no child there.
        for (int depth = 0; depth < 16; ++depth)
        {
            Window child = 0, below = 0;
            int sameX = 0, sameY = 0, childX = 0, childY = 0;

            if (XTranslateCoordinates (state->display, target, target, targetX, targetY, &sameX, &sameY, &child) == 0 || child == 0)
                break;

            XTranslateCoordinates (state->display, target, child, targetX, targetY, &childX, &childY, &below);
            target = child;
            targetX = childX;
            targetY = childY;
        }

        // The release is sent only if the press was.
        const bool sent = state->sendButton (target, ButtonPress, targetX, targetY, 0)
                       && state->sendButton (target, ButtonRelease, targetX, targetY, Button1Mask);
        XFlush (state->display);
        return sent;
    }

    bool WindowDriver::pressKey (WindowId window, const std::string& keyName)
    {
        if (! connected())
            return false;

        // keyName is a keysym name; a name that is unknown, or has no keycode on this server,
        // returns false and sends nothing.
        const auto symbol = XStringToKeysym (keyName.c_str());
        const auto code = symbol != NoSymbol ? XKeysymToKeycode (state->display, symbol) : 0;

        if (code == 0)
            return false;

        const bool sent = state->sendKey (window, KeyPress, code) && state->sendKey (window, KeyRelease, code);
        XFlush (state->display);
        return sent;
    }

    bool WindowDriver::type (WindowId window, const std::string& text)
    {
        for (const auto character : text)
        {
            // Letters and digits are their own keysym names, but '.' is named "period". Typing
            // stops at the first character that cannot be sent, leaving the earlier ones
            // delivered, and pauses pollStepMs between keys.
            const std::string keyName = character == '.' ? std::string ("period") : std::string (1, character);

            if (! pressKey (window, keyName))
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (pollStepMs));
        }

        return true;
    }
} // namespace ToolTests
