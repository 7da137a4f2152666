// Draws every picture the editor embeds and writes them into one folder:
//
//     halvora_asset_generator <output folder> <DejaVu font folder>
//
// The pictures in plugin/assets are this program's output; the editor tests
// run it again and compare the results pixel for pixel.

#include "Artwork.h"
#include "PalettePngWriter.h"
#include "PaletteQuantiser.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <functional>

namespace
{
    using namespace AssetGenerator;

    // Deletes the target first because a JUCE FileOutputStream opened on an existing file writes
    // after its old contents. The result is true only if the stream opened, the encoder succeeded,
    // and the stream still reports no error after the flush that the comma expression runs first.
    bool writeWithJuce (juce::ImageFileFormat& format, const juce::Image& image, const juce::File& file)
    {
        file.deleteFile();
        juce::FileOutputStream out (file);
        return out.openedOk() && format.writeImageToStream (image, out) && (out.flush(), out.getStatus().wasOk());
    }

    bool writeRgbaPng (const juce::Image& image, const juce::File& file)
    {
        juce::PNGImageFormat png;
        return writeWithJuce (png, image, file);
    }

    // Converting to RGB drops the alpha channel, so the PNG is written without one.
    bool writeRgbPng (const juce::Image& image, const juce::File& file)
    {
        juce::PNGImageFormat png;
        return writeWithJuce (png, image.convertedToFormat (juce::Image::RGB), file);
    }

    bool writeBaselineJpeg (const juce::Image& image, const juce::File& file)
    {
        juce::JPEGImageFormat jpeg;
        jpeg.setQuality (0.86f);
        return writeWithJuce (jpeg, image.convertedToFormat (juce::Image::RGB), file);
    }

    // Reduces the picture to at most 256 colours, then writes it as an 8-bit indexed PNG;
    // withTransparency decides whether the palette's alpha is kept.
    bool writePalette (const juce::Image& image, bool withTransparency, const juce::File& file)
    {
        return writePalettePng (quantiseToPalette (image), withTransparency, file);
    }

    // One file to produce: its name inside the output folder and a callable that draws the picture
    // and writes it to the given file, returning false on failure.
    struct Output
    {
        const char* fileName;
        std::function<bool (const juce::File&)> write;
    };
} // namespace

// Exit status is 2 for wrong usage and 1 when the fonts, the folder or any output fails.
int main (int argc, char* argv[])
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: %s <output folder> <DejaVu font folder>\n", argv[0]);
        return 2;
    }

    // Keeps JUCE's GUI subsystem initialised for the whole run, before any typeface or image is
    // created.
    const juce::ScopedJuceInitialiser_GUI juceLifetime;

    // Relative arguments are resolved against the working directory; absolute ones are used as
    // given.
    const juce::File outputFolder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const juce::File fontFolder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));

    const auto typefaces = loadTypefaces (fontFolder);

    if (! typefaces.isComplete())
    {
        std::fprintf (stderr, "cannot load the DejaVu typefaces from %s\n", fontFolder.getFullPathName().toRawUTF8());
        return 1;
    }

    // An output folder that already exists counts as success.
    if (! outputFolder.createDirectory())
    {
        std::fprintf (stderr, "cannot create %s\n", outputFolder.getFullPathName().toRawUTF8());
        return 1;
    }

    // Only the entries that letter text capture typefaces by reference; it outlives the array
    // because both are locals of main.
    const Output outputs[] = {
        { "knob_filmstrip.png",     [] (const juce::File& f) { return writePalette (drawKnobFilmstrip(), true, f); } },
        { "bypass_lit.png",         [] (const juce::File& f) { return writePalette (drawBypassFace (true), true, f); } },
        { "bypass_unlit.png",       [] (const juce::File& f) { return writePalette (drawBypassFace (false), true, f); } },
        { "menu_icon.png",          [] (const juce::File& f) { return writeRgbaPng (drawMenuIcon (false), f); } },
        { "menu_icon_pressed.png",  [] (const juce::File& f) { return writeRgbaPng (drawMenuIcon (true), f); } },
        { "background_green.jpg",   [&] (const juce::File& f) { return writeBaselineJpeg (drawBackground (true, typefaces), f); } },
        { "background_blue.jpg",    [&] (const juce::File& f) { return writeBaselineJpeg (drawBackground (false, typefaces), f); } },
        { "display.png",            [&] (const juce::File& f) { return writePalette (drawDisplayPicture (typefaces), false, f); } },
        { "logo.png",               [&] (const juce::File& f) { return writeRgbPng (drawLogo (typefaces), f); } },
    };

    // A failed output is reported and counted, but the remaining files are still written.
    int failures = 0;

    for (const auto& output : outputs)
    {
        const auto file = outputFolder.getChildFile (output.fileName);

        if (! output.write (file))
        {
            std::fprintf (stderr, "cannot write %s\n", file.getFullPathName().toRawUTF8());
            ++failures;
        }
    }

    return failures == 0 ? 0 : 1;
}
