/*
 * Helpers for editor tests: they render a component into an image, write images as PNG files for a
 * person to inspect, search a component tree depth-first by name, compare two images pixel by
 * pixel, replay a left-button drag through a desktop window's peer, and record URL requests
 * instead of opening them. The functions share no state with one another. dragOnDesktop only does
 * anything once the component is on the desktop and so has a peer.
 */
#include "tests/editor/EditorTestSupport.h"

namespace EditorTestSupport
{
    juce::File saveSnapshot (const juce::Image& image, const juce::String& name)
    {
        const juce::File folder (HALVORA_EDITOR_TEST_OUTPUT_DIR);
        folder.createDirectory();

        const auto file = folder.getChildFile (name + ".png");
        // FileOutputStream writes after any existing content, so the old snapshot is removed
        // first; otherwise the new PNG would follow the old bytes.
        file.deleteFile();

        juce::FileOutputStream out (file);
        juce::PNGImageFormat png;

        // If the stream could not open, nothing is written, but the path is still returned.
        if (out.openedOk())
            png.writeImageToStream (image, out);

        return file;
    }

    juce::Image snapshotOf (juce::Component& component)
    {
        // Each side is at least 1 pixel, so a component that has not been sized yet still gives a
        // valid, cleared image.
        juce::Image image (juce::Image::ARGB, juce::jmax (1, component.getWidth()), juce::jmax (1, component.getHeight()), true);
        juce::Graphics g (image);
        component.paintEntireComponent (g, true);
        return image;
    }

    juce::Component* findChildNamed (juce::Component& parent, const juce::String& name)
    {
        for (auto* child : parent.getChildren())
        {
            if (child->getName() == name)
                return child;

            // The search is depth-first, so a match inside an earlier child's subtree wins over a
            // later sibling with the same name.
            if (auto* deeper = findChildNamed (*child, name))
                return deeper;
        }

        return nullptr;
    }

    juce::RectangleList<int> differingPixels (const juce::Image& a, const juce::Image& b)
    {
        juce::RectangleList<int> result;
        jassert (a.getBounds() == b.getBounds());

        // Each differing pixel adds its own unmerged 1x1 rectangle, so two differing pixels give
        // two rectangles.
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    result.addWithoutMerging ({ x, y, 1, 1 });

        return result;
    }

    void dragOnDesktop (juce::Component& onDesktop, juce::Point<float> from, juce::Point<float> to)
    {
        auto* peer = onDesktop.getPeer();
        jassert (peer != nullptr);

        // Without a peer, release builds skip the drag silently after the assertion.
        if (peer == nullptr)
            return;

        const auto mouse = juce::MouseInputSource::InputSourceType::mouse;
        const auto pressure = juce::MouseInputSource::defaultPressure;
        const auto orientation = juce::MouseInputSource::defaultOrientation;
        const juce::ModifierKeys up, down (juce::ModifierKeys::leftButtonModifier);
        auto time = juce::Time::currentTimeMillis();

        // A buttonless move to the start comes first, then the press 10 ms later, so the component
        // sees the pointer arrive before the button goes down there.
        peer->handleMouseEvent (mouse, from, up, pressure, orientation, time);
        peer->handleMouseEvent (mouse, from, down, pressure, orientation, time += 10);

        constexpr int steps = 10;

        // Ten moves are sent with the button held. For example, from (0,0) to (100,50), step 3
        // lands at (30,15), and step 10 lands exactly on `to`.
        for (int step = 1; step <= steps; ++step)
        {
            const auto position = from + (to - from) * ((float) step / (float) steps);
            peer->handleMouseEvent (mouse, position, down, pressure, orientation, time += 10);
        }

        // Releasing at `to` ends the drag; every event's timestamp is 10 ms after the previous
        // one.
        peer->handleMouseEvent (mouse, to, up, pressure, orientation, time += 10);
    }

    RecordingUrlLauncher::RecordingUrlLauncher()
        : handler ([this] (const juce::URL& url)
          {
              // The whole URL, parameters included, is recorded, and true is returned to the
              // launcher.
              opened.push_back (url.toString (true));
              return true;
          })
    {
    }
} // namespace EditorTestSupport
