#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <vector>

namespace AssetGenerator
{
    // One palette colour, not premultiplied, as a PNG palette stores it.
    struct PaletteColour
    {
        std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    };

    // An image reduced to at most 256 colours: one palette index per pixel,
    // rows from top to bottom. Entries that are not opaque come first, so
    // that the transparency table stays as short as it can be.
    struct PaletteImage
    {
        int width = 0;
        int height = 0;
        std::vector<PaletteColour> palette;
        std::vector<std::uint8_t> indices;

        // Number of leading palette entries that are not fully opaque.
        int countTranslucentEntries() const;
    };

    // Reduces a drawn picture to a palette. An image with at most 256
    // distinct colours keeps them exactly; a richer one is cut down by a
    // weighted median cut in premultiplied colour space. The result depends
    // only on the pixels, so the same picture always gives the same palette.
    PaletteImage quantiseToPalette (const juce::Image& image);
} // namespace AssetGenerator
