#pragma once

#include "PaletteQuantiser.h"

namespace AssetGenerator
{
    // Writes an 8-bit palette PNG. With `withTransparency` the palette's
    // alpha values go into a transparency table; without it the picture is
    // written opaque and any alpha in the palette is ignored. JUCE's own PNG
    // writer knows only RGB and RGBA, hence libpng here.
    bool writePalettePng (const PaletteImage& image, bool withTransparency, const juce::File& file);
} // namespace AssetGenerator
