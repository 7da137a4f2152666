/*
 * Routes every open and reveal through one process-wide handler slot, empty until a ScopedHandler
 * fills it; an empty slot falls back to the system browser or file manager.
 */
#include "plugin/editor/UrlLauncher.h"

namespace UrlLauncher
{
    namespace
    {
        Handler& currentHandler()
        {
            static Handler handler;
            return handler;
        }
    } // namespace

    bool open (const juce::URL& url)
    {
        if (const auto& handler = currentHandler())
            return handler (url);

        return url.launchInDefaultBrowser();
    }

    bool reveal (const juce::File& file)
    {
        if (const auto& handler = currentHandler())
            return handler (juce::URL (file));

        if (! file.exists())
            return false;

        file.revealToUser();
        return true;
    }

    // Swaps the new handler in and keeps the old one, so nested handlers are restored in reverse
    // order as they are destroyed.
    ScopedHandler::ScopedHandler (Handler handler)
        : previous (std::exchange (currentHandler(), std::move (handler)))
    {
    }

    ScopedHandler::~ScopedHandler()
    {
        currentHandler() = std::move (previous);
    }
} // namespace UrlLauncher
