#pragma once

// A display of the test's own, and a user's hands on it: the host probe's
// windows are found by their titles and clicked or typed into through the
// window system, as a user's mouse and keyboard reach them. A display of its
// own keeps other test processes (running side by side) from taking the
// keyboard focus, which would close the probe's popup menus.
//
// Kept apart from JUCE code: Xlib's macros clash with JUCE's names.

#include <memory>
#include <string>
#include <sys/types.h>

namespace ToolTests
{
    // An Xvfb server started for one test and stopped with the object.
    class PrivateDisplay
    {
    public:
        PrivateDisplay();
        ~PrivateDisplay();

        PrivateDisplay (const PrivateDisplay&) = delete;
        PrivateDisplay& operator= (const PrivateDisplay&) = delete;

        bool ok() const { return ! displayName.empty(); }
        const std::string& name() const { return displayName; }   // ":N"
        const std::string& error() const { return lastError; }

    private:
        pid_t server = -1;
        std::string displayName;
        std::string lastError;
    };

    // Finds windows on a display by their titles and sends them mouse clicks
    // and key presses. Every wait is bounded.
    class WindowDriver
    {
    public:
        using WindowId = unsigned long;

        explicit WindowDriver (const std::string& displayName);
        ~WindowDriver();

        WindowDriver (const WindowDriver&) = delete;
        WindowDriver& operator= (const WindowDriver&) = delete;

        bool connected() const;

        // A mapped top-level window with this title; 0 when none came in time.
        WindowId waitForWindow (const std::string& title, int timeoutMs);

        // Whether a mapped top-level window with this title exists now.
        bool hasWindow (const std::string& title);

        // A left click at (x, y) inside the window; the pointer moves there first.
        bool click (WindowId window, int x, int y);

        // One key, by its X key name ("Down", "Return", "period", "1").
        bool pressKey (WindowId window, const std::string& keyName);

        // Each character of `text` as its key (digits and '.' only).
        bool type (WindowId window, const std::string& text);

    private:
        struct State;
        std::unique_ptr<State> state;
    };
} // namespace ToolTests
