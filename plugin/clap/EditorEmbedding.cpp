/*
 * Places the processor's editor inside a Holder component that becomes a child of the host's
 * native window. create makes the editor and the Holder, setParent puts the Holder on the desktop
 * under the host window, and destroy takes it off and deletes it; the destructor calls destroy.
 * The host scale is kept in hostScale and set as the editor's scale factor, so window sizes are
 * editor sizes times the scale. Resizes the editor makes on its own go through childBoundsChanged
 * to the ResizeRequest. Resizes the host asks for pass tellHost false, so they are not sent back.
 */
#include "plugin/clap/EditorEmbedding.h"

#include <cmath>
#include <numeric>

namespace HalvoraClap
{
    //==============================================================================
    // Owns the editor and follows its scaled size; reports sizes the editor
    // chose itself (its resizer corner) so the host can follow.
    class EditorEmbedding::Holder : public juce::Component
    {
    public:
        Holder (std::unique_ptr<juce::AudioProcessorEditor> editorToHold, ResizeRequest onResize)
            : editor (std::move (editorToHold)), resizeRequest (std::move (onResize))
        {
            setOpaque (true);
            addAndMakeVisible (*editor);
            // Sizes the holder to the editor at once; the host has not asked for anything yet, so
            // nothing is reported.
            followEditor (false);
        }

        ~Holder() override
        {
            // As the framework's own wrappers do: the processor forgets its
            // editor before the editor goes.
            removeChildComponent (editor.get());

            if (auto* owner = editor->getAudioProcessor())
                owner->editorBeingDeleted (editor.get());

            editor.reset();
        }

        juce::AudioProcessorEditor& getEditor() noexcept { return *editor; }

        void followEditor (bool tellHost)
        {
            const auto area = editor->getBoundsInParent();
            // Right and bottom edges include the editor's scale transform: a 400x300 editor at
            // scale 1.5 gives a 600x450 holder. jmax keeps each side at least 1.
            const auto size = juce::Rectangle<int> (0, 0, juce::jmax (1, area.getRight()), juce::jmax (1, area.getBottom()));

            // Returning when the size already matches keeps a host resize from bouncing back as a
            // new request.
            if (size == getLocalBounds() && getWidth() > 0)
                return;

            // While set, childBoundsChanged ignores the editor moves that this resize may cause.
            following = true;
            setSize (size.getWidth(), size.getHeight());
            following = false;

            if (tellHost && resizeRequest)
                resizeRequest (static_cast<uint32_t> (getWidth()), static_cast<uint32_t> (getHeight()));
        }

        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }

        void childBoundsChanged (juce::Component* child) override
        {
            if (child == editor.get() && ! following)
                followEditor (true);
        }

    private:
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        ResizeRequest resizeRequest;
        bool following = false;
    };

    //==============================================================================
    EditorEmbedding::EditorEmbedding (juce::AudioProcessor& processorToShow, ResizeRequest onResizeRequest)
        : processor (processorToShow), resizeRequest (std::move (onResizeRequest))
    {
    }

    EditorEmbedding::~EditorEmbedding()
    {
        destroy();
    }

    bool EditorEmbedding::create()
    {
        if (holder != nullptr || ! processor.hasEditor())
            return false;

        // Ownership goes to the Holder, whose destructor tells the processor before deleting the
        // editor.
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());

        if (editor == nullptr)
            return false;

        // The scale is set before the Holder is built, so its first followEditor already sees the
        // scaled size.
        editor->setScaleFactor (static_cast<float> (hostScale));
        holder = std::make_unique<Holder> (std::move (editor), resizeRequest);
        return true;
    }

    void EditorEmbedding::destroy()
    {
        if (holder == nullptr)
            return;

        // The holder is hidden and detached from the host window before it is deleted.
        holder->setVisible (false);

        if (holder->isOnDesktop())
            holder->removeFromDesktop();

        holder.reset();
    }

    bool EditorEmbedding::setScale (double scale)
    {
        // NaN and infinities fail isfinite; anything outside 0.25 to 8 is refused and hostScale
        // keeps its old value.
        if (! std::isfinite (scale) || scale < 0.25 || scale > 8.0)
            return false;

        hostScale = scale;

        if (holder != nullptr)
        {
            holder->getEditor().setScaleFactor (static_cast<float> (scale));
            // The host chose this scale, so the new size is not reported back to it.
            holder->followEditor (false);
        }

        return true;
    }

    bool EditorEmbedding::getSize (uint32_t& width, uint32_t& height) const
    {
        if (holder == nullptr)
            return false;

        width = static_cast<uint32_t> (holder->getWidth());
        height = static_cast<uint32_t> (holder->getHeight());
        return true;
    }

    bool EditorEmbedding::canResize() const
    {
        return holder != nullptr && holder->getEditor().isResizable();
    }

    bool EditorEmbedding::getResizeHints (clap_gui_resize_hints_t& hints) const
    {
        if (! canResize())
            return false;

        auto& editor = holder->getEditor();
        hints = {};
        hints.can_resize_horizontally = true;
        hints.can_resize_vertically = true;

        // Example: an 800x600 editor has gcd 200, so the host receives a 4:3 ratio.
        if (const auto* constrainer = editor.getConstrainer(); constrainer != nullptr && constrainer->getFixedAspectRatio() > 0.0)
        {
            // The editor's own size carries the ratio in whole numbers.
            const auto w = juce::jmax (1, editor.getWidth());
            const auto h = juce::jmax (1, editor.getHeight());
            const auto divisor = std::gcd (w, h);
            hints.preserve_aspect_ratio = true;
            hints.aspect_ratio_width = static_cast<uint32_t> (w / divisor);
            hints.aspect_ratio_height = static_cast<uint32_t> (h / divisor);
        }

        return true;
    }

    // Editor bounds (unscaled) for a window size, as the editor's constrainer allows.
    juce::Rectangle<int> EditorEmbedding::adjustedEditorBounds (uint32_t width, uint32_t height) const
    {
        auto& editor = holder->getEditor();
        // Example: a 900x600 window at scale 1.5 asks for a 600x400 editor before the constrainer
        // adjusts it.
        const auto scale = hostScale > 0.0 ? hostScale : 1.0;
        juce::Rectangle<int> bounds (0, 0,
                                     juce::jmax (1, juce::roundToInt (static_cast<double> (width) / scale)),
                                     juce::jmax (1, juce::roundToInt (static_cast<double> (height) / scale)));

        if (auto* constrainer = editor.getConstrainer())
            constrainer->checkBounds (bounds, editor.getLocalBounds(), {}, false, false, true, true);

        return bounds;
    }

    bool EditorEmbedding::adjustSize (uint32_t& width, uint32_t& height) const
    {
        if (! canResize())
            return false;

        const auto bounds = adjustedEditorBounds (width, height);
        // Scales back to window pixels: a 600x400 editor at 1.5 gives 900x600. Rounding can make
        // the result differ slightly from the request.
        width = static_cast<uint32_t> (juce::roundToInt (bounds.getWidth() * hostScale));
        height = static_cast<uint32_t> (juce::roundToInt (bounds.getHeight() * hostScale));
        return true;
    }

    bool EditorEmbedding::setSize (uint32_t width, uint32_t height)
    {
        if (holder == nullptr)
            return false;

        // A fixed-size editor keeps its size, so the call succeeds only when the request already
        // equals the current size.
        if (canResize())
        {
            const auto bounds = adjustedEditorBounds (width, height);
            holder->getEditor().setSize (bounds.getWidth(), bounds.getHeight());
            holder->followEditor (false);
        }

        // The constrainer may have chosen another size; the host then gets false and can read the
        // real size with getSize.
        return static_cast<uint32_t> (holder->getWidth()) == width && static_cast<uint32_t> (holder->getHeight()) == height;
    }

    bool EditorEmbedding::setParent (void* nativeParent)
    {
        if (holder == nullptr || nativeParent == nullptr)
            return false;

        holder->setVisible (true);
        // Style flags 0 adds no native title bar or border.
        holder->addToDesktop (0, nativeParent);
        return holder->isOnDesktop();
    }

    bool EditorEmbedding::setVisible (bool shouldBeVisible)
    {
        if (holder == nullptr)
            return false;

        holder->setVisible (shouldBeVisible);
        return true;
    }
} // namespace HalvoraClap
