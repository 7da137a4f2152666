/*
 * Runs the asset generator into a scratch folder and compares each picture it writes with the
 * committed copy of the same name. A file must match in PNG colour type, size and pixel format,
 * and then in every pixel row, byte for byte. The test is skipped unless the build defines the
 * generator's path. The build also supplies the committed asset folder and the font folder that
 * the generator is given. The scratch folder and its contents are removed when the test ends,
 * whether it passes or fails.
 */
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    // Every file the generator writes; the product embeds exactly these.
    const char* const committedPictures[] = {
        "knob_filmstrip.png", "bypass_lit.png",       "bypass_unlit.png",
        "menu_icon.png",      "menu_icon_pressed.png", "background_green.jpg",
        "background_blue.jpg", "display.png",          "logo.png",
    };

    // Yields an empty block when the file is missing or unreadable, which the emptiness asserts
    // below turn into a failure.
    juce::MemoryBlock bytesOf (const juce::File& file)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return data;
    }

    // A fresh folder, removed with everything in it when the test ends.
    struct ScratchFolder
    {
        // A unique path under the system's temporary folder; the generator receives it as its
        // output folder.
        juce::File folder = juce::File::createTempFile ("halvora-assets");
        ~ScratchFolder() { folder.deleteRecursively(); }
    };

    // The PNG colour type byte, or -1 for anything that is not a PNG.
    int pngColourType (const juce::MemoryBlock& data)
    {
        // In the PNG layout the 8-byte signature starting with 0x89 is followed by the IHDR chunk,
        // which puts the colour type at byte 25; 26 bytes is the least that reaches it, and only
        // the first signature byte is checked.
        if (data.getSize() < 26 || static_cast<const juce::uint8*> (data.getData())[0] != 0x89)
            return -1;

        return static_cast<const juce::uint8*> (data.getData())[25];
    }

    TEST (AssetGenerator, RegeneratingReproducesTheCommittedPicturesPixelForPixel)
    {
       #ifndef HALVORA_ASSET_GENERATOR
        GTEST_SKIP() << "the asset generator is not built in this configuration";
       #else
        const ScratchFolder scratch;
        const auto& folder = scratch.folder;

        juce::ChildProcess generator;
        // wantStdErr keeps the generator's error output so that a non-zero exit code can be
        // reported with it.
        ASSERT_TRUE (generator.start (juce::StringArray { HALVORA_ASSET_GENERATOR, folder.getFullPathName(), HALVORA_DEJAVU_FONT_DIR },
                                      juce::ChildProcess::wantStdErr));

        // 120000 ms is the two minutes named in the message; a generator that does not finish is
        // killed so that it does not outlive the test.
        if (! generator.waitForProcessToFinish (120000))
        {
            generator.kill();
            FAIL() << "the generator did not finish within two minutes";
        }

        // The comparison is skipped on a failed run, since it would only report every picture as
        // missing.
        ASSERT_EQ (generator.getExitCode(), 0u) << generator.readAllProcessOutput();

        const juce::File committedFolder (HALVORA_ASSETS_DIR);

        for (const auto* name : committedPictures)
        {
            SCOPED_TRACE (name);

            const auto committedBytes = bytesOf (committedFolder.getChildFile (name));
            const auto regeneratedBytes = bytesOf (folder.getChildFile (name));
            ASSERT_FALSE (committedBytes.isEmpty());
            ASSERT_FALSE (regeneratedBytes.isEmpty());

            // Checked for every file; both sides give -1 for the JPEG backgrounds, so only PNGs
            // can differ here, e.g. a regenerated PNG written with alpha where the committed one
            // had none.
            EXPECT_EQ (pngColourType (regeneratedBytes), pngColourType (committedBytes));

            const auto committed = juce::ImageFileFormat::loadFrom (committedBytes.getData(), committedBytes.getSize());
            const auto regenerated = juce::ImageFileFormat::loadFrom (regeneratedBytes.getData(), regeneratedBytes.getSize());
            ASSERT_TRUE (committed.isValid());
            ASSERT_TRUE (regenerated.isValid());
            // Equal bounds and pixel format are required before raw rows can be compared byte for
            // byte.
            ASSERT_EQ (regenerated.getBounds(), committed.getBounds());
            ASSERT_EQ (regenerated.getFormat(), committed.getFormat());

            const juce::Image::BitmapData a (committed, juce::Image::BitmapData::readOnly);
            const juce::Image::BitmapData b (regenerated, juce::Image::BitmapData::readOnly);
            int firstDifferingRow = -1;

            // Compares only width times pixel stride bytes per row, so padding at the end of a
            // line never counts; the loop stops at the first row that differs, e.g. 3 when rows 0
            // to 2 match.
            for (int y = 0; y < committed.getHeight() && firstDifferingRow < 0; ++y)
                if (std::memcmp (a.getLinePointer (y), b.getLinePointer (y), (size_t) (committed.getWidth() * a.pixelStride)) != 0)
                    firstDifferingRow = y;

            EXPECT_EQ (firstDifferingRow, -1) << "the regenerated picture differs from row " << firstDifferingRow;
        }
       #endif
    }
} // namespace
