/*
 * Hands out the embedded assets as address-and-size pairs taken from the generated data table, and
 * turns them into images or a typeface. Each accessor is a plain lookup, so calling it again gives
 * the same address, which is what the image cache keys on. The two decoders turn away a null or
 * empty resource before decoding; decodeCached shares pixel data through JUCE's image cache, while
 * decodeUncached decodes a fresh copy on every call.
 */
#include "plugin/editor/EditorAssets.h"

#include <EditorAssetData.h>

namespace EditorAssets
{
    Resource knobFilmstrip()    { return { EditorAssetData::knob_filmstrip_png, EditorAssetData::knob_filmstrip_pngSize }; }
    Resource bypassLit()        { return { EditorAssetData::bypass_lit_png, EditorAssetData::bypass_lit_pngSize }; }
    Resource bypassUnlit()      { return { EditorAssetData::bypass_unlit_png, EditorAssetData::bypass_unlit_pngSize }; }
    Resource menuIcon()         { return { EditorAssetData::menu_icon_png, EditorAssetData::menu_icon_pngSize }; }
    Resource menuIconPressed()  { return { EditorAssetData::menu_icon_pressed_png, EditorAssetData::menu_icon_pressed_pngSize }; }
    Resource greenBackground()  { return { EditorAssetData::background_green_jpg, EditorAssetData::background_green_jpgSize }; }
    Resource blueBackground()   { return { EditorAssetData::background_blue_jpg, EditorAssetData::background_blue_jpgSize }; }
    Resource displayPicture()   { return { EditorAssetData::display_png, EditorAssetData::display_pngSize }; }
    Resource logo()             { return { EditorAssetData::logo_png, EditorAssetData::logo_pngSize }; }
    Resource displayTypeface()  { return { EditorAssetData::DejaVuSansMono_ttf, EditorAssetData::DejaVuSansMono_ttfSize }; }

    juce::Image decodeCached (Resource resource)
    {
        // A null address or a size of 0 or less gives an invalid image without reaching the cache.
        if (resource.data == nullptr || resource.size <= 0)
            return {};

        return juce::ImageCache::getFromMemory (resource.data, resource.size);
    }

    juce::Image decodeUncached (Resource resource)
    {
        if (resource.data == nullptr || resource.size <= 0)
            return {};

        // The size is known to be positive here, so the cast to size_t cannot wrap.
        return juce::ImageFileFormat::loadFrom (resource.data, (size_t) resource.size);
    }

    juce::Typeface::Ptr createDisplayTypeface()
    {
        const auto resource = displayTypeface();
        return juce::Typeface::createSystemTypefaceFor (resource.data, (size_t) resource.size);
    }
} // namespace EditorAssets
