#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// Opens web addresses in the user's default browser and folders in the file
// manager. Everything the editor opens goes through here, so that a test can
// put a recorder in its place and no browser or file manager ever starts
// during a test.
namespace UrlLauncher
{
    using Handler = std::function<bool (const juce::URL&)>;

    // Message thread only. Returns whether the address was handed over.
    bool open (const juce::URL& url);

    // Shows `file` selected in the file manager (the manager opens the folder
    // that holds it). A handler in place receives it as a "file://" address.
    // Message thread only. Returns whether it was handed over.
    bool reveal (const juce::File& file);

    // Puts `handler` in place of the browser and the file manager while it lives.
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
