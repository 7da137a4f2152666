#pragma once

#include <juce_graphics/juce_graphics.h>

namespace AssetGenerator
{
    // The typefaces the pictures are lettered with, loaded from the DejaVu
    // files of the build machine so that every run letters alike.
    struct Typefaces
    {
        juce::Typeface::Ptr sans;
        juce::Typeface::Ptr sansBold;
        juce::Typeface::Ptr mono;

        bool isComplete() const { return sans != nullptr && sansBold != nullptr && mono != nullptr; }
    };

    Typefaces loadTypefaces (const juce::File& fontFolder);

    // Frame geometry of the knob filmstrip.
    constexpr int knobFrameSize = 250;
    constexpr int knobFrameCount = 180;

    // Angle of the knob's pointer in a frame, in degrees clockwise from
    // straight up: -135 in frame 0, 0 in frame 90, 1.5 degrees per frame.
    float knobPointerDegrees (int frame);

    // Every picture is drawn at its final pixel size.
    juce::Image drawKnobFilmstrip();                          // ARGB, 250 x 45000
    juce::Image drawBypassFace (bool lit);                    // ARGB, 236 x 236
    juce::Image drawMenuIcon (bool pressed);                  // ARGB, 52 x 52
    juce::Image drawBackground (bool green, const Typefaces&); // RGB, 5705 x 1042
    juce::Image drawDisplayPicture (const Typefaces&);        // RGB, 800 x 480
    juce::Image drawLogo (const Typefaces&);                  // RGB, 1200 x 300
} // namespace AssetGenerator
