#pragma once

#include <juce_graphics/juce_graphics.h>

// The pictures and the typeface compiled into the product. The pictures are
// drawn by plugin/assets/generator; the typeface is DejaVu Sans Mono.
namespace EditorAssets
{
    struct Resource
    {
        const void* data = nullptr;
        int size = 0;
    };

    Resource knobFilmstrip();     // PNG, palette with transparency, 250 x 45000: 180 frames of 250 x 250
    Resource bypassLit();         // PNG, palette with transparency, 236 x 236
    Resource bypassUnlit();       // PNG, palette with transparency, 236 x 236
    Resource menuIcon();          // PNG, RGBA, 52 x 52
    Resource menuIconPressed();   // PNG, RGBA, 52 x 52
    Resource greenBackground();   // JPEG, 5705 x 1042
    Resource blueBackground();    // JPEG, 5705 x 1042
    Resource displayPicture();    // PNG, opaque palette, 800 x 480
    Resource logo();              // PNG, RGB, 1200 x 300
    Resource displayTypeface();   // TrueType

    // Decodes through the process-wide image cache, keyed by the resource's
    // address: while any holder keeps the picture, decoding it again costs
    // nothing and yields the same pixel data.
    juce::Image decodeCached (Resource resource);

    // Decodes a private copy, bypassing the cache.
    juce::Image decodeUncached (Resource resource);

    // A new typeface object made from the embedded typeface.
    juce::Typeface::Ptr createDisplayTypeface();
} // namespace EditorAssets
