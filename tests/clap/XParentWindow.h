#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ClapTests
{
    // A plain top-level X window of the test host, for the plug-in to embed
    // its editor in. Kept apart from JUCE code: Xlib's macros clash with it.
    class XParentWindow
    {
    public:
        XParentWindow (int width, int height);
        ~XParentWindow();

        XParentWindow (const XParentWindow&) = delete;
        XParentWindow& operator= (const XParentWindow&) = delete;

        bool isOpen() const noexcept { return window != 0; }
        unsigned long id() const noexcept { return window; }

        struct Child
        {
            unsigned long id = 0;
            int width = 0, height = 0;
            bool mapped = false;
        };

        // The windows directly inside this one, as the X server sees them now.
        std::vector<Child> children() const;

        // Handles this connection's pending events (none are expected).
        void drain();

    private:
        void* display = nullptr;
        unsigned long window = 0;
    };

    // Why editor tests cannot run here, or empty.
    std::string displayProblem();
} // namespace ClapTests
