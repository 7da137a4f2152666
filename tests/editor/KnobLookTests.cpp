/*
 * Tests LookAndFeelSlider's filmstrip drawing using synthetic filmstrips in which each square
 * frame is one flat colour encoding its index, so a pixel read back from a drawn knob tells which
 * frame was chosen. A fixture sets up a 100 x 100 rotary slider over 0 to 255 with the look
 * attached, and detaches the look when it is torn down. The tests cover the value-to-frame
 * mapping, drawing from the slider's own origin, frame geometry derived from the image shape, an
 * empty filmstrip, and the static frameForValue for degenerate ranges.
 */
#include <gtest/gtest.h>

#include "plugin/editor/LookAndFeelSlider.h"
#include "tests/editor/EditorTestSupport.h"

#include <limits>

namespace
{
    // A filmstrip whose frame i is one flat colour that codes i; whatever lies
    // below the last whole frame is white, a colour no frame has.
    juce::Colour colourOfFrame (int frame)
    {
        // Red is the index and green its complement, so indices 0 to 255 give distinct colours.
        // White would need red 255 with green 0, but colourOfFrame (255) has blue 0x40, so white
        // matches no frame.
        return juce::Colour ((juce::uint8) frame, (juce::uint8) (255 - frame), (juce::uint8) 0x40, (juce::uint8) 0xff);
    }

    // Inverts colourOfFrame: red gives the candidate index, and the whole colour must match it.
    // White, transparent or blended pixels therefore give nullopt.
    std::optional<int> frameOfColour (juce::Colour colour)
    {
        const auto frame = (int) colour.getRed();

        if (colour == colourOfFrame (frame))
            return frame;

        return std::nullopt;
    }

    juce::Image codedFilmstrip (int width, int height)
    {
        juce::Image image (juce::Image::ARGB, width, height, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);

        // Stacks height / width whole frames, each width x width. For example, 250 x 45100 gives
        // 180 frames and leaves 100 white rows below them.
        for (int frame = 0; frame < height / width; ++frame)
        {
            g.setColour (colourOfFrame (frame));
            g.fillRect (0, frame * width, width, width);
        }

        return image;
    }

    // A knob as the editor sets it up: rotary, vertical drag, no text box,
    // the parameters' range of 0 to 255 in steps of 0.01.
    class KnobLook : public ::testing::Test
    {
    protected:
        LookAndFeelSlider look;
        juce::Slider slider;

        KnobLook()
        {
            slider.setSliderStyle (juce::Slider::RotaryVerticalDrag);
            slider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
            slider.setRange (0.0, 255.0, 0.01);
            slider.setLookAndFeel (&look);
            slider.setBounds (0, 0, 100, 100);
        }

        ~KnobLook() override { slider.setLookAndFeel (nullptr); }

        // Sets the value without notifying listeners, then renders the slider to an image.
        juce::Image drawKnob (double value)
        {
            slider.setValue (value, juce::dontSendNotification);
            return EditorTestSupport::snapshotOf (slider);
        }
    };

    TEST_F (KnobLook, EachValueShowsTheFrameOfItsTruncatedPosition)
    {
        look.setFilmstrip (codedFilmstrip (25, 25 * 180));

        struct Case { double value; int frame; };
        // All cases agree with truncating value / 255 * 179. For example, 1.42 gives 0.997, which
        // is frame 0, while 1.43 gives 1.004, which is frame 1. Likewise 128.21 gives 89.996,
        // frame 89, and 128.22 gives 90.003, frame 90.
        const Case cases[] = {
            { 0.0, 0 },    { 1.0, 0 },    { 1.42, 0 },    { 1.43, 1 },    { 2.0, 1 },     { 127.0, 89 },
            { 128.0, 89 }, { 128.21, 89 }, { 128.22, 90 }, { 254.0, 178 }, { 255.0, 179 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.value);
            const auto image = drawKnob (c.value);

            // The frame fills the whole 100 x 100 knob from its top-left corner.
            for (const auto& point : { juce::Point<int> (1, 1), juce::Point<int> (50, 50), juce::Point<int> (98, 98),
                                       juce::Point<int> (98, 1), juce::Point<int> (1, 98) })
            {
                const auto shown = frameOfColour (image.getPixelAt (point.x, point.y));
                ASSERT_TRUE (shown.has_value()) << point.toString();
                EXPECT_EQ (*shown, c.frame) << point.toString();
            }
        }
    }

    TEST_F (KnobLook, DrawsFromTheSlidersOwnCornerWhateverAreaItIsOffered)
    {
        look.setFilmstrip (codedFilmstrip (25, 25 * 180));
        slider.setValue (255.0, juce::dontSendNotification);

        juce::Image image (juce::Image::ARGB, 130, 130, true);
        {
            juce::Graphics g (image);
            // Offered area starts at (17, 23), and the sliderPos argument is 0.5. Yet the image
            // must show frame 179 at (0, 0) to (99, 99), so both the position and the frame come
            // from the slider itself rather than from these arguments.
            look.drawRotarySlider (g, 17, 23, 100, 100, 0.5f, 0.0f, 1.0f, slider);
        }

        EXPECT_EQ (frameOfColour (image.getPixelAt (1, 1)), 179);
        EXPECT_EQ (frameOfColour (image.getPixelAt (98, 98)), 179);
        // Pixels outside the slider's own 100 x 100 stay transparent.
        EXPECT_EQ (image.getPixelAt (110, 110).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (120, 60).getAlpha(), 0);
    }

    TEST_F (KnobLook, FrameGeometryFollowsTheFilmstripShape)
    {
        struct Case
        {
            int width, height;
            int frames, frameWidth, frameHeight;
            std::optional<int> topFrameShown; // at value 255; nullopt: nothing drawn
        };

        const Case cases[] = {
            { 250, 45000, 180, 250, 250, 179 },
            // The rows below the last whole frame are never shown.
            { 250, 45100, 180, 250, 250, 179 },
            // Wider than high: no frames, nothing drawn.
            { 300, 250, 0, 0, 0, std::nullopt },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.width) + " x " + juce::String (c.height));

            // A fresh look for each case keeps frames from a previous filmstrip out of the counts.
            LookAndFeelSlider freshLook;
            freshLook.setFilmstrip (codedFilmstrip (c.width, c.height));
            EXPECT_EQ (freshLook.getNumFrames(), c.frames);
            EXPECT_EQ (freshLook.getFrameWidth(), c.frameWidth);
            EXPECT_EQ (freshLook.getFrameHeight(), c.frameHeight);

            slider.setLookAndFeel (&freshLook);
            const auto image = drawKnob (255.0);
            // The fixture's look is put back before freshLook goes out of scope at the end of the
            // iteration, so the slider never keeps a pointer to a destroyed look.
            slider.setLookAndFeel (&look);

            if (c.topFrameShown.has_value())
                EXPECT_EQ (frameOfColour (image.getPixelAt (50, 50)), *c.topFrameShown);
            else
                EXPECT_TRUE (EditorTestSupport::differingPixels (image, juce::Image (juce::Image::ARGB, 100, 100, true)).isEmpty());
        }
    }

    TEST_F (KnobLook, AnEmptyFilmstripAfterAValidOneDrawsNothingAndKeepsTheFrameSize)
    {
        look.setFilmstrip (codedFilmstrip (25, 25 * 180));
        // The frame count drops to 0, but the width and height keep the 25 of the earlier valid
        // filmstrip.
        look.setFilmstrip ({});

        EXPECT_EQ (look.getNumFrames(), 0);
        EXPECT_EQ (look.getFrameWidth(), 25);
        EXPECT_EQ (look.getFrameHeight(), 25);

        const auto image = drawKnob (128.0);
        EXPECT_TRUE (EditorTestSupport::differingPixels (image, juce::Image (juce::Image::ARGB, 100, 100, true)).isEmpty());
    }

    TEST (KnobFrameChoice, StaysInsideTheFilmstripForAnyRange)
    {
        struct Case { const char* what; double value, start, end; int frame; };
        // Equal ends give frame 0 instead of dividing by a zero span. Values below and above the
        // range clamp to 0 and 179, and NaN gives 0.
        const Case cases[] = {
            { "equal ends",          7.0,   7.0, 7.0,   0 },
            { "below the range",    -3.0,   0.0, 255.0, 0 },
            { "above the range",   300.0,   0.0, 255.0, 179 },
            { "not a number", std::numeric_limits<double>::quiet_NaN(), 0.0, 255.0, 0 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            EXPECT_EQ (LookAndFeelSlider::frameForValue (c.value, c.start, c.end, 180), c.frame);
        }
    }
} // namespace
