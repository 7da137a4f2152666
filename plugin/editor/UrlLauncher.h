#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// Opens web addresses in the user's default browser. Everything the editor
// opens goes through here, so that a test can put a recorder in its place
// and no browser ever starts during a test.
namespace UrlLauncher
{
    using Handler = std::function<bool (const juce::URL&)>;

    // Message thread only. Returns whether the address was handed over.
    bool open (const juce::URL& url);

    // Puts `handler` in place of the browser while it lives.
    class ScopedHandler
    {
    public:
        explicit ScopedHandler (Handler handler);
        ~ScopedHandler();

    private:
        Handler previous;

        JUCE_DECLARE_NON_COPYABLE (ScopedHandler)
    };
} // namespace UrlLauncher
