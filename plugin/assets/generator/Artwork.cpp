/*
 * Renders the plugin's bitmap assets with JUCE Graphics: a knob filmstrip, the two bypass faces, a
 * menu icon, a background in two colour schemes, a display picture and a logo. Each public
 * function makes its own image, draws into it and returns it. Functions that draw text take the
 * typefaces from loadTypefaces. The shared helpers measure angles clockwise from twelve o'clock
 * and size gradients to the circle they fill. The background is drawn in editor units and scaled
 * up to its pixel size. It reuses the control positions table, shifted up by backgroundTop.
 */
#include "Artwork.h"

#include <cmath>

namespace AssetGenerator
{
    namespace
    {
        using juce::Colour;
        using juce::ColourGradient;
        using juce::Graphics;
        using juce::Point;
        using juce::Rectangle;

        // Screen y grows downward, so sin gives x and minus cos gives y. Example: centre (125,
        // 125), radius 92 at 90° gives (217, 125), straight to the right.
        Point<float> polar (Point<float> centre, float radius, float degreesFromTop)
        {
            const auto radians = juce::degreesToRadians (degreesFromTop);
            return { centre.x + radius * std::sin (radians), centre.y - radius * std::cos (radians) };
        }

        Rectangle<float> circle (Point<float> centre, float radius)
        {
            // The bounding box of the circle. Example: centre (125, 125) with radius 82 gives (43,
            // 43, 164, 164).
            return { centre.x - radius, centre.y - radius, radius * 2.0f, radius * 2.0f };
        }

        ColourGradient topToBottom (Colour top, Colour bottom, Point<float> centre, float radius)
        {
            // The gradient spans exactly the circle's diameter, so each end colour sits on the
            // circle's top or bottom edge.
            return ColourGradient::vertical (top, centre.y - radius, bottom, centre.y + radius);
        }

        // A soft shadow ring that fades out just beyond `radius`.
        void drawSoftShadow (Graphics& g, Point<float> centre, float radius, float spread)
        {
            // A radial gradient runs from the centre out to radius + spread. The extra stop at
            // radius / outer keeps the shadow nearly opaque up to the circle's edge, then fades it
            // to nothing across the spread. Example: 106 / 120 puts the stop at about 0.883.
            const auto outer = radius + spread;
            ColourGradient shadow (juce::Colours::black.withAlpha (0.5f), centre.x, centre.y,
                                   juce::Colours::black.withAlpha (0.0f), centre.x + outer, centre.y, true);
            shadow.addColour ((double) (radius / outer), juce::Colours::black.withAlpha (0.45f));
            g.setGradientFill (shadow);
            g.fillEllipse (circle (centre, outer));
        }

        void setFont (Graphics& g, const juce::Typeface::Ptr& typeface, float height, float kerning = 0.0f)
        {
            // The kerning is a proportion of the font height.
            g.setFont (juce::Font (typeface).withHeight (height).withExtraKerningFactor (kerning));
        }

        //==============================================================================
        // One 250 x 250 knob frame: a dark skirt and a dished cap that stay put,
        // and a pointer with a notch on the skirt that turn.
        void drawKnobFrame (Graphics& g, float pointerDegrees)
        {
            const Point<float> centre (125.0f, 125.0f);
            const Colour pointerColour (0xfff4f1ea);

            // Drawn 3 px lower than the knob so the shadow shows mostly below it.
            drawSoftShadow (g, centre.translated (0.0f, 3.0f), 106.0f, 14.0f);

            // The discs are drawn largest first, because each later fill covers the middle of the
            // one before: skirt radius 106, cap 82, dish 68.
            g.setGradientFill (topToBottom (Colour (0xff3b3e41), Colour (0xff151718), centre, 106.0f));
            g.fillEllipse (circle (centre, 106.0f));
            g.setColour (Colour (0xff0b0c0d));
            g.drawEllipse (circle (centre, 105.0f), 2.0f);

            g.setGradientFill (topToBottom (Colour (0xff5d6165), Colour (0xff2a2d30), centre, 82.0f));
            g.fillEllipse (circle (centre, 82.0f));
            g.setGradientFill (topToBottom (Colour (0xff7a7f83), Colour (0xff1e2022), centre, 82.0f));
            g.drawEllipse (circle (centre, 81.0f), 2.0f);

            // The dish is lit from below, the rim from above.
            g.setGradientFill (topToBottom (Colour (0xff34373a), Colour (0xff4a4e52), centre, 68.0f));
            g.fillEllipse (circle (centre, 68.0f));

            g.setColour (pointerColour);
            // The notch runs from radius 92 to 103. That lies outside the cap's radius of 82, so
            // it sits on the skirt.
            g.drawLine ({ polar (centre, 92.0f, pointerDegrees), polar (centre, 103.0f, pointerDegrees) }, 5.0f);

            juce::Path pointer;
            // The pointer runs from radius 26 to 76, inside the cap's radius of 82. Its rounded 9
            // px stroke ends about 80 px from the centre.
            pointer.startNewSubPath (polar (centre, 26.0f, pointerDegrees));
            pointer.lineTo (polar (centre, 76.0f, pointerDegrees));
            g.strokePath (pointer, juce::PathStrokeType (9.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        }

        //==============================================================================
        struct PanelColours
        {
            // One set of colours for each panel scheme; drawBackground picks one of the two.
            Colour top, bottom, label, tick, brand;
        };

        // Where the editor puts its controls, in its 1140 x 246 space; the
        // background fills that space from y = 38 down.
        struct Placed
        {
            const char* label;
            Rectangle<float> bounds;
        };

        // Subtracting this maps editor y to background y. Example: a knob at editor y 48 is drawn
        // at y 10.
        constexpr float backgroundTop = 38.0f;

        // Every knob box is 100 x 100. Example: PRE-DELAY is centred at (275, 98) in the editor
        // and at (275, 60) on the background.
        const Placed knobs[] = {
            { "PRE-DELAY", { 225.0f, 48.0f, 100.0f, 100.0f } },
            { "DENSITY",   { 380.0f, 48.0f, 100.0f, 100.0f } },
            { "MIX",       { 535.0f, 48.0f, 100.0f, 100.0f } },
            { "INPUT",     { 145.0f, 138.0f, 100.0f, 100.0f } },
            { "SIZE",      { 302.0f, 138.0f, 100.0f, 100.0f } },
            { "DECAY",     { 459.0f, 138.0f, 100.0f, 100.0f } },
        };

        const Placed bypassButton { "BYPASS", { 90.0f, 68.0f, 60.0f, 60.0f } };

        void drawLabelAbove (Graphics& g, const juce::String& text, Point<float> centre, float top, const PanelColours& colours,
                             const Typefaces& type)
        {
            setFont (g, type.sansBold, 7.5f, 0.08f);
            g.setColour (colours.label);
            // The label sits in a 100 px wide, 9 px tall box centred on the control's x, with its
            // top edge at `top`.
            g.drawText (text, Rectangle<float> (centre.x - 50.0f, top, 100.0f, 9.0f), juce::Justification::centred, false);
        }

        void drawKnobWell (Graphics& g, const Placed& knob, const PanelColours& colours, const Typefaces& type)
        {
            // The position is shifted into background coordinates before the centre is taken.
            const auto bounds = knob.bounds.translated (0.0f, -backgroundTop);
            const auto centre = bounds.getCentre();

            // A radial gradient, darker at the middle, fills the 47 px well behind the knob.
            ColourGradient well (juce::Colours::black.withAlpha (0.40f), centre.x, centre.y,
                                 juce::Colours::black.withAlpha (0.12f), centre.x + 47.0f, centre.y, true);
            g.setGradientFill (well);
            g.fillEllipse (circle (centre, 47.0f));
            g.setColour (juce::Colours::white.withAlpha (0.10f));
            g.drawEllipse (circle (centre, 47.0f), 0.8f);

            g.setColour (colours.tick.withAlpha (0.65f));

            // There are 11 ticks, 27° apart, from -135° to +135°: a 270° sweep with tick 5
            // pointing straight up. Major ticks at both ends and the top start further in and are
            // thicker.
            for (int tick = 0; tick <= 10; ++tick)
            {
                const auto degrees = -135.0f + 27.0f * (float) tick;
                const bool major = tick == 0 || tick == 5 || tick == 10;
                g.drawLine ({ polar (centre, major ? 44.0f : 45.5f, degrees), polar (centre, 49.5f, degrees) }, major ? 1.4f : 1.0f);
            }

            // The label's top is 59 px above the centre. Being 9 px tall, it ends 50 px above the
            // centre, just clear of the ticks' outer radius of 49.5.
            drawLabelAbove (g, knob.label, centre, centre.y - 59.0f, colours, type);
        }

        void drawScrew (Graphics& g, Point<float> centre)
        {
            g.setGradientFill (topToBottom (Colour (0xff8a8e91), Colour (0xff2c2f31), centre, 4.5f));
            g.fillEllipse (circle (centre, 4.5f));
            g.setColour (Colour (0xff1a1c1d));
            // A slot through the centre, from 60° to 240°, slanted across the screw head.
            g.drawLine ({ polar (centre, 3.5f, 60.0f), polar (centre, 3.5f, 240.0f) }, 1.0f);
        }

        // Two lines a pixel apart read as a groove cut into the panel.
        void drawGroove (Graphics& g, float x, float top, float bottom)
        {
            g.setColour (juce::Colours::black.withAlpha (0.35f));
            // The dark line and the light line beside it each fill a 1 px wide column from top to
            // bottom.
            g.fillRect (x, top, 1.0f, bottom - top);
            g.setColour (juce::Colours::white.withAlpha (0.08f));
            g.fillRect (x + 1.0f, top, 1.0f, bottom - top);
        }
    } // namespace

    //==============================================================================
    Typefaces loadTypefaces (const juce::File& fontFolder)
    {
        // Loads a font from the given folder. It returns null when the file is missing or empty;
        // otherwise it builds a typeface from the file's bytes.
        const auto load = [&fontFolder] (const char* name) -> juce::Typeface::Ptr
        {
            juce::MemoryBlock data;

            if (! fontFolder.getChildFile (name).loadFileAsData (data) || data.isEmpty())
                return nullptr;

            return juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize());
        };

        // This is brace initialisation, so the three fonts fill the members of Typefaces in the
        // order they are declared.
        return { load ("DejaVuSans.ttf"), load ("DejaVuSans-Bold.ttf"), load ("DejaVuSansMono.ttf") };
    }

    float knobPointerDegrees (int frame)
    {
        // Each frame turns the pointer by 1.5°, and frame 90 points straight up. Example: frame 0
        // is at -135° and frame 180 at +135°, matching the tick sweep in drawKnobWell.
        return 1.5f * (float) (frame - 90);
    }

    juce::Image drawKnobFilmstrip()
    {
        // A single column with the frames stacked top to bottom. The final argument clears the
        // image to transparent.
        juce::Image image (juce::Image::ARGB, knobFrameSize, knobFrameSize * knobFrameCount, true);
        Graphics g (image);

        for (int frame = 0; frame < knobFrameCount; ++frame)
        {
            // The saved state is restored at the end of each iteration. Without it, the origin
            // shifts and clip reductions of earlier frames would add up.
            const Graphics::ScopedSaveState state (g);
            // Moving the origin lets drawKnobFrame draw in its own 0..250 coordinates. The clip
            // keeps each frame's shadow out of the next frame.
            g.setOrigin (0, frame * knobFrameSize);
            g.reduceClipRegion (0, 0, knobFrameSize, knobFrameSize);
            drawKnobFrame (g, knobPointerDegrees (frame));
        }

        return image;
    }

    juce::Image drawBypassFace (bool lit)
    {
        // A 236 px square with the button centred at (118, 118).
        juce::Image image (juce::Image::ARGB, 236, 236, true);
        Graphics g (image);
        const Point<float> centre (118.0f, 118.0f);

        drawSoftShadow (g, centre.translated (0.0f, 3.0f), 108.0f, 9.0f);

        g.setGradientFill (topToBottom (Colour (0xff55595d), Colour (0xff1b1d1f), centre, 108.0f));
        g.fillEllipse (circle (centre, 108.0f));
        g.setColour (Colour (0xff0b0c0d));
        g.drawEllipse (circle (centre, 107.0f), 2.0f);

        g.setColour (Colour (0xff101112));
        g.fillEllipse (circle (centre, 92.0f));

        // The lit state uses brighter face colours and, further down, a stronger highlight and a
        // lighter symbol.
        const auto faceTop = lit ? Colour (0xffffc061) : Colour (0xff8a5020);
        const auto faceBottom = lit ? Colour (0xffff7b00) : Colour (0xff4c2608);
        g.setGradientFill (topToBottom (faceTop, faceBottom, centre, 86.0f));
        g.fillEllipse (circle (centre, 86.0f));

        g.setColour (juce::Colours::white.withAlpha (lit ? 0.22f : 0.07f));
        // A soft highlight ellipse over the upper part of the face.
        g.fillEllipse (centre.x - 58.0f, centre.y - 80.0f, 116.0f, 62.0f);

        g.setColour (juce::Colours::black.withAlpha (0.35f));
        g.drawEllipse (circle (centre, 85.0f), 2.0f);

        // The power symbol: an open ring and a bar through its gap.
        juce::Path symbol;
        // JUCE measures arc angles clockwise from twelve o'clock. From 40° to 320° the arc leaves
        // an 80° gap at the top. Its centre is 6 px low, so its top is 28 px above the button
        // centre, and the bar from 44 to 6 above the centre passes through the gap.
        symbol.addCentredArc (centre.x, centre.y + 6.0f, 34.0f, 34.0f, 0.0f,
                              juce::degreesToRadians (40.0f), juce::degreesToRadians (320.0f), true);
        symbol.startNewSubPath (centre.x, centre.y - 44.0f);
        symbol.lineTo (centre.x, centre.y - 6.0f);

        g.setColour (lit ? Colour (0xfffff6e8) : Colour (0xffc08448));
        g.strokePath (symbol, juce::PathStrokeType (9.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        return image;
    }

    juce::Image drawMenuIcon (bool pressed)
    {
        // A 52 px square icon with a transparent background.
        juce::Image image (juce::Image::ARGB, 52, 52, true);
        Graphics g (image);

        if (pressed)
        {
            g.setColour (juce::Colours::white.withAlpha (0.14f));
            g.fillRoundedRectangle (3.0f, 3.0f, 46.0f, 46.0f, 9.0f);
        }

        g.setColour (pressed ? Colour (0xffffa040) : Colour (0xffececec));
        // When pressed, the bars move 1 px down and change colour.
        const float shift = pressed ? 1.0f : 0.0f;

        // Three 30 x 5 rounded bars, 9 px apart.
        for (const float y : { 15.0f, 24.0f, 33.0f })
            g.fillRoundedRectangle (11.0f, y + shift, 30.0f, 5.0f, 2.5f);

        return image;
    }

    juce::Image drawBackground (bool green, const Typefaces& type)
    {
        // The image's size in pixels. The scale factors are about 5.004 across and 5.010 down, so
        // the scaling is close to, but not exactly, uniform.
        constexpr int width = 5705, height = 1042;
        // An RGB image has no alpha channel, so the background is fully opaque.
        juce::Image image (juce::Image::RGB, width, height, true);
        Graphics g (image);

        // Drawn in the editor's own units: the picture fills 1140 x 208 of it.
        g.addTransform (juce::AffineTransform::scale ((float) width / 1140.0f, (float) height / 208.0f));

        // Each scheme lists top, bottom, label, tick and brand colours. The label colour carries
        // its own alpha.
        const PanelColours colours = green
            ? PanelColours { Colour (0xff34503a), Colour (0xff1c2b1f), Colour (0xccd5e3d2), Colour (0xffcfe0cc), Colour (0xffeaf3e6) }
            : PanelColours { Colour (0xff2e4560), Colour (0xff172233), Colour (0xccd3deeb), Colour (0xffcddaea), Colour (0xffe8eef6) };

        g.setGradientFill (ColourGradient::vertical (colours.top, 0.0f, colours.bottom, 208.0f));
        g.fillRect (0.0f, 0.0f, 1140.0f, 208.0f);

        g.setColour (juce::Colours::white.withAlpha (0.18f));
        // A light line along the top edge and a dark band along the bottom give the panel a
        // bevelled look.
        g.fillRect (0.0f, 0.0f, 1140.0f, 1.2f);
        g.setColour (juce::Colours::black.withAlpha (0.35f));
        g.fillRect (0.0f, 206.0f, 1140.0f, 2.0f);

        // Three vertical grooves, each from y 12 to 196, split the panel into sections.
        drawGroove (g, 70.0f, 12.0f, 196.0f);
        drawGroove (g, 655.0f, 12.0f, 196.0f);
        drawGroove (g, 938.0f, 12.0f, 196.0f);

        for (const auto& knob : knobs)
            drawKnobWell (g, knob, colours, type);

        {
            // The bypass well has a radius of 33, 3 px more than the 60 px button's radius, so a
            // dark ring shows around it.
            const auto bounds = bypassButton.bounds.translated (0.0f, -backgroundTop);
            const auto centre = bounds.getCentre();
            g.setColour (juce::Colours::black.withAlpha (0.35f));
            g.fillEllipse (circle (centre, 33.0f));
            g.setColour (juce::Colours::white.withAlpha (0.10f));
            g.drawEllipse (circle (centre, 33.0f), 0.8f);
            // Unlike the knob labels, this label sits under the button, starting 2 px below its
            // bottom edge.
            drawLabelAbove (g, bypassButton.label, centre, bounds.getBottom() + 2.0f, colours, type);
        }

        // The display's bezel: the address line on top, the screen below it.
        g.setColour (juce::Colours::black.withAlpha (0.45f));
        g.fillRoundedRectangle (666.0f, 2.0f, 264.0f, 172.0f, 7.0f);
        g.setColour (juce::Colours::white.withAlpha (0.08f));
        g.drawRoundedRectangle (666.5f, 2.5f, 263.0f, 171.0f, 7.0f, 1.0f);
        g.setColour (Colour (0xff04090a));
        // The screen is inset 7 px from the bezel's sides and starts at y 39, leaving the strip
        // above it for the line at the top.
        g.fillRect (673.0f, 39.0f, 250.0f, 130.0f);

        setFont (g, type.sansBold, 24.0f, 0.18f);
        g.setColour (colours.brand);
        g.drawText ("HALVORA", Rectangle<float> (945.0f, 40.0f, 185.0f, 30.0f), juce::Justification::centred, false);

        setFont (g, type.sans, 8.5f, 0.3f);
        g.setColour (colours.label);
        g.drawText ("DIGITAL REVERB", Rectangle<float> (945.0f, 72.0f, 185.0f, 12.0f), juce::Justification::centred, false);

        setFont (g, type.mono, 7.0f);
        g.setColour (colours.label.withMultipliedAlpha (0.6f));
        g.drawText ("KORVANE SIGNALWERK", Rectangle<float> (945.0f, 180.0f, 185.0f, 10.0f), juce::Justification::centred, false);

        // One screw 10 px in from each corner of the 1140 x 208 panel.
        for (const auto corner : { Point<float> (10.0f, 10.0f), Point<float> (10.0f, 198.0f),
                                   Point<float> (1130.0f, 10.0f), Point<float> (1130.0f, 198.0f) })
            drawScrew (g, corner);

        return image;
    }

    juce::Image drawDisplayPicture (const Typefaces& type)
    {
        constexpr int width = 800, height = 480;
        // These are in pixels: the tail starts at x 80, and its height above the baseline is at
        // most 300.
        constexpr float baseline = 410.0f, start = 80.0f, peak = 300.0f;

        juce::Image image (juce::Image::RGB, width, height, true);
        Graphics g (image);

        g.setGradientFill (ColourGradient::vertical (Colour (0xff0c1719), 0.0f, Colour (0xff04090a), (float) height));
        g.fillAll();

        g.setColour (Colour (0xff12262a));

        // A grid every 40 px: columns from x 40, rows from y 50.
        for (int x = 40; x < width; x += 40)
            g.fillRect (x, 0, 1, height);

        for (int y = 50; y < height; y += 40)
            g.fillRect (0, y, width, 1);

        // The decay of a reverb tail after its first reflections.
        const auto envelope = [=] (float x) { return baseline - peak * std::exp (-(x - start) / 170.0f); };

        // Traced every 2 px from x 80 to 770. At x 80 the envelope is 410 − 300 = 110. At x 250 it
        // is about 410 − 110.4 = 299.6.
        juce::Path curve;
        curve.startNewSubPath (start, envelope (start));

        for (float x = start + 2.0f; x <= 770.0f; x += 2.0f)
            curve.lineTo (x, envelope (x));

        // A copy of the curve, closed down to the baseline, gives the filled area under the tail
        // while the curve itself is still stroked on its own.
        juce::Path area (curve);
        area.lineTo (770.0f, baseline);
        area.lineTo (start, baseline);
        area.closeSubPath();

        g.setGradientFill (ColourGradient::vertical (Colour (0x733fd6c6), baseline - peak, Colour (0x083fd6c6), baseline));
        g.fillPath (area);

        // Each pair is an x position and a height as a fraction of peak. Example: {96, 0.92} makes
        // a bar 276 px tall whose top is at y 134.
        const float reflections[][2] = { { 96.0f, 0.92f }, { 118.0f, 0.71f }, { 131.0f, 0.80f }, { 152.0f, 0.55f },
                                         { 171.0f, 0.62f }, { 197.0f, 0.41f }, { 214.0f, 0.47f }, { 236.0f, 0.30f } };
        g.setColour (Colour (0xff3fd6c6));

        for (const auto& reflection : reflections)
            g.fillRect (reflection[0] - 2.5f, baseline - peak * reflection[1], 5.0f, peak * reflection[1]);

        // The curve is stroked after the area and the bars, so it stays on top.
        g.setColour (Colour (0xff8ff7ea));
        g.strokePath (curve, juce::PathStrokeType (3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

        g.setColour (Colour (0xff1f4a4d));
        // A 2 px baseline drawn across the full width under the bars.
        g.fillRect (0.0f, baseline, (float) width, 2.0f);

        setFont (g, type.mono, 26.0f);
        g.setColour (Colour (0xff2f7d74));
        g.drawText ("RT60  2.4 s", Rectangle<float> (24.0f, 14.0f, 400.0f, 34.0f), juce::Justification::centredLeft, false);
        g.drawText ("HALVORA", Rectangle<float> (376.0f, 14.0f, 400.0f, 34.0f), juce::Justification::centredRight, false);
        return image;
    }

    juce::Image drawLogo (const Typefaces& type)
    {
        juce::Image image (juce::Image::RGB, 1200, 300, true);
        Graphics g (image);
        g.fillAll (Colour (0xff30514c));

        const Point<float> centre (150.0f, 150.0f);
        g.setColour (juce::Colours::white);
        g.drawEllipse (circle (centre, 98.0f), 14.0f);

        // A source and its echoes, each fainter than the last.
        const Point<float> source (112.0f, 150.0f);
        // The source dot sits 38 px left of the ring's centre.
        g.fillEllipse (circle (source, 14.0f));

        const float radii[] = { 34.0f, 58.0f, 82.0f };
        const float alphas[] = { 1.0f, 0.72f, 0.45f };

        // Each echo is an arc from 40° to 140° around the source, opening to its right. Radii 34,
        // 58 and 82 are drawn with alphas that fall from 1.0 to 0.45.
        for (int i = 0; i < 3; ++i)
        {
            juce::Path echo;
            echo.addCentredArc (source.x, source.y, radii[i], radii[i], 0.0f,
                                juce::degreesToRadians (40.0f), juce::degreesToRadians (140.0f), true);
            g.setColour (juce::Colours::white.withAlpha (alphas[i]));
            g.strokePath (echo, juce::PathStrokeType (11.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        }

        setFont (g, type.sansBold, 150.0f, 0.06f);
        g.setColour (juce::Colours::white);
        g.drawText ("KORVANE", Rectangle<float> (290.0f, 30.0f, 900.0f, 160.0f), juce::Justification::centredLeft, false);

        setFont (g, type.sans, 50.0f, 0.42f);
        g.setColour (Colour (0xffa8d4cb));
        g.drawText ("SIGNALWERK", Rectangle<float> (296.0f, 192.0f, 900.0f, 64.0f), juce::Justification::centredLeft, false);
        return image;
    }
} // namespace AssetGenerator
