/*
 * Works out the frame sizes once when the filmstrip is set, then on each knob repaint maps the
 * slider's value to a frame index and copies that horizontal strip of the picture into the knob's
 * whole area.
 */
#include "plugin/editor/LookAndFeelSlider.h"

void LookAndFeelSlider::setFilmstrip (const juce::Image& image)
{
    filmstrip = image;

    if (! filmstrip.isValid())
    {
        // The frame sizes keep whatever they held before; drawing checks numFrames first, so they
        // are never used while it is zero.
        numFrames = 0;
        return;
    }

    // Example: a picture 64 wide and 650 high gives 650 / 64 = 10 frames, each 650 / 10 = 65 rows
    // high, so the leftover rows are spread over the frames.
    numFrames = filmstrip.getHeight() / filmstrip.getWidth();

    if (numFrames > 0)
    {
        frameHeight = filmstrip.getHeight() / numFrames;
        frameWidth = filmstrip.getWidth();
    }
}

int LookAndFeelSlider::frameForValue (double value, double start, double end, int frameCount)
{
    if (frameCount <= 1)
        return 0;

    const auto startF = (float) start;
    const auto span = (float) end - startF;

    if (span == 0.0f)
        return 0;

    const float ratio = ((float) value - startF) / span;
    // Example: range 0 to 10 with 11 frames and value 2.5 gives ratio 0.25 and position 2.5, which
    // truncates to frame 2.
    const float position = ratio * (float) (frameCount - 1);

    // Written so that NaN lands on the first frame.
    if (! (position > 0.0f))
        return 0;

    if (position >= (float) (frameCount - 1))
        return frameCount - 1;

    return (int) position;
}

void LookAndFeelSlider::drawRotarySlider (juce::Graphics& g, int, int, int width, int height,
                                          float, float, float, juce::Slider& slider)
{
    if (! filmstrip.isValid() || numFrames <= 0)
        return;

    const auto frame = frameForValue (slider.getValue(), slider.getMinimum(), slider.getMaximum(), numFrames);

    // Always from the slider's own top-left corner, whatever area JUCE offers.
    g.drawImage (filmstrip, 0, 0, width, height, 0, frame * frameHeight, frameWidth, frameHeight, false);
}
