#pragma once

#include "plugin/clap/ClapAbi.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace HalvoraClap
{
    // The processor's editor inside a window of the host (X11 or win32
    // embedding), the way JUCE's VST3 wrapper places it: a holder component on the
    // desktop with the host's window as parent, the editor inside it, scaled
    // by the host's scale. Sizes towards the host are in the holder's (the
    // window's) pixels. Message thread only.
    class EditorEmbedding
    {
    public:
        // Called with the new window size when the editor resized itself.
        using ResizeRequest = std::function<void (uint32_t width, uint32_t height)>;

        EditorEmbedding (juce::AudioProcessor& processor, ResizeRequest onResizeRequest);
        ~EditorEmbedding();

        bool create();
        void destroy();
        bool exists() const noexcept { return holder != nullptr; }

        bool setScale (double scale);
        bool getSize (uint32_t& width, uint32_t& height) const;
        bool canResize() const;
        bool getResizeHints (clap_gui_resize_hints_t& hints) const;
        bool adjustSize (uint32_t& width, uint32_t& height) const;
        bool setSize (uint32_t width, uint32_t height);
        // The host's window as the framework takes a parent (NativeWindow.h).
        bool setParent (void* nativeParent);
        bool setVisible (bool shouldBeVisible);

    private:
        class Holder;

        juce::Rectangle<int> adjustedEditorBounds (uint32_t width, uint32_t height) const;

        juce::AudioProcessor& processor;
        ResizeRequest resizeRequest;
        std::unique_ptr<Holder> holder;
        double hostScale = 1.0;

        JUCE_DECLARE_NON_COPYABLE (EditorEmbedding)
    };
} // namespace HalvoraClap
