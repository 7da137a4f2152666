/*
 * Converts between window widths, scales and the text a scale is stored as in the settings file.
 * Every scale that leaves here passes through held, which clamps it to the minimum and maximum;
 * forWidth is the one exception, and storedForWidth clamps its raw ratio. Reading and writing use
 * std::from_chars and std::to_chars, which ignore the locale, so a stored value reads back as the
 * same double.
 */
#include "plugin/editor/EditorScale.h"

#include <charconv>
#include <cmath>

namespace EditorScale
{
    const juce::Identifier settingsKey { "scaleFactor" };

    namespace
    {
        double held (double scale) noexcept
        {
            return juce::jlimit (minimumScale, maximumScale, scale);
        }
    } // namespace

    double fromStoredText (const juce::String& text)
    {
        const auto trimmed = text.trim();

        if (trimmed.isEmpty())
            return 1.0;

        // juce::String's own conversion reads "1.5abc" as 1.5 and any text
        // as 0; only a number that is the whole text counts here, read the
        // same whatever the host's locale.
        const auto utf8 = trimmed.toStdString();
        double value = 0.0;
        const auto* end = utf8.data() + utf8.size();
        const auto result = std::from_chars (utf8.data(), end, value);

        // Example: "2x" stops the parse before the end and gives 1.0; "-3" parses but is not above
        // 0 and gives 1.0; "9" is held to 4.0.
        if (result.ec != std::errc() || result.ptr != end || ! std::isfinite (value) || value <= 0.0)
            return 1.0;

        return held (value);
    }

    float forWidth (int width) noexcept
    {
        constexpr float reciprocal = 1.0f / static_cast<float> (designWidth);
        return static_cast<float> (width) * reciprocal;
    }

    double storedForWidth (int width) noexcept
    {
        return held (static_cast<double> (forWidth (width)));
    }

    juce::String toStoredText (double scale)
    {
        char text[32] {};
        // One byte is held back so the buffer always ends in a zero; the length comes from the
        // returned pointer anyway.
        const auto result = std::to_chars (std::begin (text), std::end (text) - 1, scale);

        // If the shortest form does not fit, the framework's own conversion is used instead.
        if (result.ec != std::errc())
            return juce::String (scale);

        return juce::String (text, static_cast<size_t> (result.ptr - text));
    }

    juce::Point<int> windowSizeFor (double scale) noexcept
    {
        const auto safeScale = std::isfinite (scale) && scale > 0.0 ? held (scale) : 1.0;
        // Example: a scale of 0.5 gives 570 by 123, and 1.5 gives 1710 by 369.
        return { static_cast<int> (safeScale * static_cast<double> (designWidth)),
                 static_cast<int> (safeScale * static_cast<double> (designHeight)) };
    }
} // namespace EditorScale
