/*
 * Tests that the image manager decodes its two backgrounds only when first asked, into
 * juce::ImageCache keyed by the address of their data. They check that a second manager reuses the
 * images already decoded and that any extra-image index gives the one display picture. They also
 * check that BackgroundImage paints its picture across its whole area through its cached component
 * image. Sharing is checked by comparing pixel-data pointers, and drawing by sampling pixels.
 */
#include <gtest/gtest.h>

#include "plugin/editor/BackgroundImage.h"
#include "plugin/editor/EditorAssets.h"
#include "plugin/editor/HLVImageManager.h"
#include "tests/editor/EditorTestSupport.h"

namespace
{
    bool isInImageCache (EditorAssets::Resource resource)
    {
        // The key is the resource's data address as a 64-bit integer; the check is meaningful only
        // if the manager caches under the same hash code.
        return juce::ImageCache::getFromHashCode ((juce::int64) (juce::pointer_sized_int) resource.data).isValid();
    }

    TEST (ImageManager, DecodesBackgroundsOnlyWhenFirstAskedAndKeepsThem)
    {
        // Nothing else in this process holds the backgrounds now.
        juce::ImageCache::releaseUnusedImages();
        // After unused images are released, a background stays cached only while something still
        // holds it.
        ASSERT_FALSE (isInImageCache (EditorAssets::greenBackground()));
        ASSERT_FALSE (isInImageCache (EditorAssets::blueBackground()));

        HLVImageManager manager;
        EXPECT_TRUE (manager.knobFilmstrip.isValid());
        EXPECT_TRUE (manager.buttonLitImage.isValid());
        EXPECT_TRUE (manager.buttonUnlitImage.isValid());
        // Constructing the manager loads the knob and button pictures but neither background.
        EXPECT_FALSE (isInImageCache (EditorAssets::greenBackground()));
        EXPECT_FALSE (isInImageCache (EditorAssets::blueBackground()));

        // Through the base type, getBackground() with no argument must give the green picture, the
        // same pointer that getBackground(true) returns.
        ImageManager& base = manager;
        auto* green = base.getBackground();
        ASSERT_NE (green, nullptr);
        EXPECT_EQ (green->getWidth(), 5705);
        EXPECT_TRUE (isInImageCache (EditorAssets::greenBackground()));
        EXPECT_FALSE (isInImageCache (EditorAssets::blueBackground()));
        EXPECT_EQ (manager.getBackground (true), green);

        auto* blue = manager.getBackground (false);
        ASSERT_NE (blue, nullptr);
        EXPECT_NE (blue, green);
        // Different pixel data shows two separate decoded pictures, not two views of one image.
        EXPECT_NE (blue->getPixelData(), green->getPixelData());
        EXPECT_TRUE (isInImageCache (EditorAssets::blueBackground()));
        EXPECT_EQ (manager.getBackground (false), blue);
    }

    TEST (ImageManager, HandsOutTheDisplayPictureForAnyExtraIndex)
    {
        HLVImageManager manager;
        ImageManager& base = manager;

        // Only one extra image is reported, yet index 3 returns the same pointer as index 0.
        EXPECT_EQ (base.getNumExtraImages(), 1);
        auto* display = base.getExtraImage (0);
        ASSERT_NE (display, nullptr);
        EXPECT_EQ (display->getBounds(), juce::Rectangle<int> (0, 0, 800, 480));
        EXPECT_EQ (base.getExtraImage (3), display);
        EXPECT_EQ (base.getSecondaryImage(), nullptr);
    }

    TEST (ImageManager, ASecondManagerDecodesNothingAgain)
    {
        HLVImageManager first;
        auto* firstGreen = first.getBackground (true);
        auto* firstBlue = first.getBackground (false);

        HLVImageManager second;
        // Equal pixel-data pointers show that the second manager reuses the images decoded for the
        // first rather than decoding again.
        EXPECT_EQ (second.knobFilmstrip.getPixelData(), first.knobFilmstrip.getPixelData());
        EXPECT_EQ (second.buttonLitImage.getPixelData(), first.buttonLitImage.getPixelData());
        EXPECT_EQ (second.buttonUnlitImage.getPixelData(), first.buttonUnlitImage.getPixelData());
        EXPECT_EQ (second.getExtraImage (0)->getPixelData(), first.getExtraImage (0)->getPixelData());
        EXPECT_EQ (second.getBackground (true)->getPixelData(), firstGreen->getPixelData());
        EXPECT_EQ (second.getBackground (false)->getPixelData(), firstBlue->getPixelData());
    }

    // What the component shows through its image buffer, as the window draws it.
    juce::Image drawnThroughBuffer (juce::Component& component)
    {
        // Painting goes only through the cached image, so a component without one gives a fully
        // transparent image.
        juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
        juce::Graphics g (image);

        if (auto* buffer = component.getCachedComponentImage())
            buffer->paint (g);

        return image;
    }

    TEST (BackgroundImage, StretchesItsPictureOverTheWholeAreaThroughAnImageBuffer)
    {
        HLVImageManager manager;
        KSW::BackgroundImage background (*manager.getBackground());
        background.setBounds (0, 0, 1140, 208);

        // The buffer must exist after sizing, or the drawings below would be empty.
        ASSERT_NE (background.getCachedComponentImage(), nullptr);
        const auto green = drawnThroughBuffer (background);
        EditorTestSupport::saveSnapshot (green, "background-green");

        background.setImage (*manager.getBackground (false));
        ASSERT_NE (background.getCachedComponentImage(), nullptr);
        // The component holds the manager's pixel data itself, not a copy of it.
        EXPECT_EQ (background.getImage().getPixelData(), manager.getBackground (false)->getPixelData());

        const auto blue = drawnThroughBuffer (background);
        EditorTestSupport::saveSnapshot (blue, "background-blue");

        // Opaque over the whole area, corner to corner, and the other picture.
        for (const auto& point : { juce::Point<int> (2, 2), juce::Point<int> (1137, 205), juce::Point<int> (40, 104) })
        {
            // Full alpha at both corners and at the middle shows the stretched picture covers the
            // whole 1140x208 area.
            EXPECT_EQ (green.getPixelAt (point.x, point.y).getAlpha(), 255) << point.toString();
            EXPECT_EQ (blue.getPixelAt (point.x, point.y).getAlpha(), 255) << point.toString();
        }

        // At the same point, green outweighs blue in one picture and blue outweighs green in the
        // other, which tells the two apart.
        EXPECT_GT (green.getPixelAt (40, 104).getGreen(), green.getPixelAt (40, 104).getBlue());
        EXPECT_GT (blue.getPixelAt (40, 104).getBlue(), blue.getPixelAt (40, 104).getGreen());

        // An empty picture paints nothing.
        background.setImage ({});
        // The drawing starts from a cleared image, so alpha 0 means the buffer painted nothing
        // there.
        EXPECT_EQ (drawnThroughBuffer (background).getPixelAt (40, 104).getAlpha(), 0);
    }
} // namespace
