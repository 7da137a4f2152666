#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Draws a rotary knob as one frame of a vertical filmstrip: square frames
// stacked from top to bottom, the first for the lowest value. Everything
// else is JUCE's own look.
class LookAndFeelSlider : public juce::LookAndFeel_V4
{
public:
    LookAndFeelSlider() = default;

    // Takes the filmstrip (sharing its pixel data) and works out its frames:
    // as many as the picture is widths high, each a width wide. A picture
    // wider than high has no frames and draws nothing.
    void setFilmstrip (const juce::Image& image);

    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                           float sliderPos, float rotaryStartAngle, float rotaryEndAngle,
                           juce::Slider& slider) override;

    int getNumFrames() const noexcept { return numFrames; }
    int getFrameWidth() const noexcept { return frameWidth; }
    int getFrameHeight() const noexcept { return frameHeight; }

    // The frame that shows `value` of a range from `start` to `end`. The
    // arithmetic is single precision and truncates, so that every value maps
    // to the same frame on every build. Equal ends show the first frame, and
    // a value outside the range shows the nearer end.
    static int frameForValue (double value, double start, double end, int frameCount);

private:
    juce::Image filmstrip;
    int numFrames = 0;
    int frameWidth = 0;
    int frameHeight = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LookAndFeelSlider)
};
