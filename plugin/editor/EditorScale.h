#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The editor is drawn in a fixed design space and scaled uniformly to the
// width of its window; the scale is kept in the editor settings file so that
// the next window opens at the size the user left.
namespace EditorScale
{
    constexpr int designWidth = 1140;
    constexpr int designHeight = 246;
    constexpr double aspectRatio = 1140.0 / 246.0;

    // The scales a window may have. Outside them a window is either too
    // small to use (down to nothing at all) or far beyond any display.
    constexpr double minimumScale = 0.25;
    constexpr double maximumScale = 4.0;

    // The key in the settings file.
    extern const juce::Identifier settingsKey;

    // The scale a stored text stands for: a plain decimal number within the
    // limits. Text that is no number, or not a finite number above 0, reads
    // as 1.0; a number outside the limits is held to them.
    double fromStoredText (const juce::String& text);

    // The scale of a window `width` wide: the width times the single-precision
    // reciprocal of the design width (a product, so that every build stores
    // the same digits).
    float forWidth (int width) noexcept;

    // The scale to keep for a window of that width: the same, held to the limits.
    double storedForWidth (int width) noexcept;

    // The text a scale is stored as: the shortest that reads back as the
    // very same double (the framework's own conversion drops the last digit).
    juce::String toStoredText (double scale);

    // The window size for a scale: both products truncated toward zero. The
    // scale is held to the limits first.
    juce::Point<int> windowSizeFor (double scale) noexcept;
} // namespace EditorScale
