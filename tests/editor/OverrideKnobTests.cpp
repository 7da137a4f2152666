/*
 * Tests SliderWithOverrideLED against a ValueTree shaped like the processor's state: a PARAM child
 * per control, optionally holding a MANUAL_OVERRIDE child whose property of the same name is the
 * flag. When the knob's own PARAM child holds a true flag, the knob must show the red OverrideLED
 * near its lower-right corner and disable its slider. When the flag is false or absent, the knob
 * must look and drag exactly as it did before. The tests change the tree by appending, setting and
 * removing the flag child, and by handing the knob a new PARAM child through setParamChild. They
 * then check pixels, the enabled state and real mouse drags.
 */
#include <gtest/gtest.h>

#include "modules/common/StateIdentifiers.h"
#include "plugin/editor/EditorAssets.h"
#include "plugin/editor/LookAndFeelSlider.h"
#include "plugin/editor/SliderWithOverrideLED.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/support/MessagePump.h"

#include <functional>

namespace
{
    namespace ids = StateIdentifiers;
    using KSW::SliderWithOverrideLED;

    const juce::Identifier paramType ("PARAM");
    const juce::Identifier idProperty ("id");
    const juce::Identifier valueProperty ("value");

    // For a 100 x 100 knob, the 10 x 10 light sits 2 pixels in from the right and bottom edges
    // (100 - 2 - 10 = 88). lightCentre is that area inset by 2 on each side, giving the 36 pixels
    // that must be pure red, since the outline alters the edge pixels.
    const juce::Rectangle<int> lightArea { 88, 88, 10, 10 };
    const juce::Rectangle<int> lightCentre { 90, 90, 6, 6 };

    // A state tree shaped like the processor's: one PARAM child per control.
    juce::ValueTree makeState()
    {
        juce::ValueTree state ("HLV");

        // Three controls, each starting at value 128 with no flag child.
        for (const auto* id : { "1", "2", "3" })
            state.appendChild (juce::ValueTree (paramType, { { idProperty, id }, { valueProperty, 128.0 } }), nullptr);

        return state;
    }

    // Returns an invalid tree when no child carries that id.
    juce::ValueTree paramOf (const juce::ValueTree& state, const juce::String& id)
    {
        return state.getChildWithProperty (idProperty, id);
    }

    // As the device state intake does it: the child is built with its flag
    // set and only then appended, so listeners of the PARAM child see a child
    // arrive, not a property change.
    void addFlagChild (juce::ValueTree param, bool flag)
    {
        param.appendChild (juce::ValueTree (ids::MANUAL_OVERRIDE, { { ids::MANUAL_OVERRIDE, flag } }), nullptr);
    }

    // The PARAM child must already hold its flag child, because getChildWithName gives an invalid
    // tree otherwise. This is why every test calls addFlagChild before calling setFlag.
    void setFlag (juce::ValueTree param, bool flag)
    {
        param.getChildWithName (ids::MANUAL_OVERRIDE).setProperty (ids::MANUAL_OVERRIDE, flag, nullptr);
    }

    juce::Component& lightOf (SliderWithOverrideLED& knob)
    {
        auto* light = EditorTestSupport::findChild<KSW::OverrideLED> (knob);
        jassert (light != nullptr);
        return *light;
    }

    // One 100 x 100 knob with the product's filmstrip, as the editor builds it.
    class OverrideKnob : public ::testing::Test
    {
    public:
        // Public, so the case lambdas in ShowsTheFlagItsControlHoldsWhereverTheFlagCameFrom can
        // replace state and reach knob.
        juce::ValueTree state = makeState();
        LookAndFeelSlider look;
        std::unique_ptr<SliderWithOverrideLED> knob;

        // The knob is created on its PARAM child first, then its slider gets the filmstrip look
        // and the rotary, no-text-box, 0 to 255 setup. The value 128 is set without notification,
        // so building the knob sends no change.
        void build (juce::ValueTree param)
        {
            knob = std::make_unique<SliderWithOverrideLED> (param);
            look.setFilmstrip (EditorAssets::decodeCached (EditorAssets::knobFilmstrip()));

            auto& slider = knob->slider;
            slider.setLookAndFeel (&look);
            slider.setSliderStyle (juce::Slider::RotaryVerticalDrag);
            slider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
            slider.setRange (0.0, 255.0, 0.01);
            slider.setValue (128.0, juce::dontSendNotification);
            knob->setBounds (0, 0, 100, 100);
        }

        // knob is null in a test that never called build, so the look is detached only when a knob
        // exists.
        ~OverrideKnob() override
        {
            if (knob != nullptr)
                knob->slider.setLookAndFeel (nullptr);
        }

        juce::Image snapshot() { return EditorTestSupport::snapshotOf (*knob); }

        // Shown light, disabled slider and the red light's pixels go together.
        void expectOverridden (const juce::Image& image)
        {
            EXPECT_TRUE (knob->isOverridden());
            EXPECT_FALSE (knob->slider.isEnabled());

            for (int y = lightCentre.getY(); y < lightCentre.getBottom(); ++y)
                for (int x = lightCentre.getX(); x < lightCentre.getRight(); ++x)
                    ASSERT_EQ (image.getPixelAt (x, y).getARGB(), 0xffff0000u) << x << ", " << y;
        }

        void expectFree (const juce::Image& image)
        {
            EXPECT_FALSE (knob->isOverridden());
            EXPECT_TRUE (knob->slider.isEnabled());
            // Only the centre pixel of the light is checked, and only to be not pure red.
            EXPECT_NE (image.getPixelAt (lightCentre.getCentreX(), lightCentre.getCentreY()).getARGB(), 0xffff0000u);
        }

        // Drags the knob up by 60 pixels as a user would and reports whether its value moved.
        bool dragMovesTheKnob()
        {
            // Puts the knob on the desktop only for the drag, then takes it off again afterwards.
            knob->addToDesktop (0);
            knob->setVisible (true);

            const auto before = knob->slider.getValue();
            EditorTestSupport::dragOnDesktop (*knob, { 50.0f, 60.0f }, { 50.0f, 0.0f });
            TestSupport::pumpFor (50);

            const auto moved = knob->slider.getValue() != before;
            // The old value is put back, so snapshots taken after a successful drag still compare
            // against the knob at 128.
            knob->slider.setValue (before, juce::dontSendNotification);
            knob->removeFromDesktop();
            return moved;
        }
    };

    TEST_F (OverrideKnob, FlagOnShowsOnlyTheRedLightAndLocksTheKnobFlagOffRestoresIt)
    {
        build (paramOf (state, "2"));
        // A flag child set to false exists before the first snapshot, so that the later setFlag
        // calls have a child to change.
        addFlagChild (paramOf (state, "2"), false);

        const auto free = snapshot();
        expectFree (free);
        EXPECT_TRUE (dragMovesTheKnob());

        setFlag (paramOf (state, "2"), true);
        const auto overridden = snapshot();
        EditorTestSupport::saveSnapshot (free, "knob-free");
        EditorTestSupport::saveSnapshot (overridden, "knob-overridden");

        expectOverridden (overridden);
        EXPECT_EQ (lightOf (*knob).getBounds(), lightArea);

        // The differing pixels must all fall inside lightArea: showing the light changes nothing
        // else in the knob's image.
        const auto changed = EditorTestSupport::differingPixels (free, overridden);
        EXPECT_FALSE (changed.isEmpty());
        EXPECT_TRUE (lightArea.contains (changed.getBounds())) << changed.getBounds().toString();

        EXPECT_FALSE (dragMovesTheKnob());
        // The failed drag left the image exactly as it was.
        EXPECT_TRUE (EditorTestSupport::differingPixels (overridden, snapshot()).isEmpty());

        setFlag (paramOf (state, "2"), false);
        const auto restored = snapshot();
        expectFree (restored);
        EXPECT_TRUE (EditorTestSupport::differingPixels (free, restored).isEmpty());
        EXPECT_TRUE (dragMovesTheKnob());
    }

    TEST_F (OverrideKnob, OtherPropertiesAndOtherControlsLeaveTheKnobAlone)
    {
        build (paramOf (state, "2"));
        addFlagChild (paramOf (state, "2"), false);
        addFlagChild (paramOf (state, "3"), false);
        const auto free = snapshot();

        // Covers three non-triggers: the knob's own value property, the flag of control 3, and a
        // MANUAL_OVERRIDE property on the root rather than under a PARAM child. None of them may
        // show the light.
        paramOf (state, "2").setProperty (valueProperty, 40.0, nullptr);
        setFlag (paramOf (state, "3"), true);
        state.setProperty (ids::MANUAL_OVERRIDE, true, nullptr);

        expectFree (snapshot());
        EXPECT_TRUE (EditorTestSupport::differingPixels (free, snapshot()).isEmpty());
    }

    TEST_F (OverrideKnob, ShowsTheFlagItsControlHoldsWhereverTheFlagCameFrom)
    {
        struct Case
        {
            const char* what;
            // Runs on the fresh state before build. The child it returns is the one the knob is
            // built on.
            std::function<juce::ValueTree (juce::ValueTree&)> beforeBuild; // returns the PARAM child to build on
            std::function<void (OverrideKnob&)> afterBuild;
            bool overridden;
        };

        const Case cases[] = {
            { "flag held when the knob is built",
              [] (juce::ValueTree& s) { addFlagChild (paramOf (s, "2"), true); return paramOf (s, "2"); },
              [] (OverrideKnob&) {}, true },
            { "flag child added already set",
              [] (juce::ValueTree& s) { return paramOf (s, "2"); },
              [] (OverrideKnob& t) { addFlagChild (paramOf (t.state, "2"), true); }, true },
            { "flag child added clear",
              [] (juce::ValueTree& s) { return paramOf (s, "2"); },
              [] (OverrideKnob& t) { addFlagChild (paramOf (t.state, "2"), false); }, false },
            { "flag child removed",
              [] (juce::ValueTree& s) { addFlagChild (paramOf (s, "2"), true); return paramOf (s, "2"); },
              [] (OverrideKnob& t)
              {
                  auto param = paramOf (t.state, "2");
                  param.removeChild (param.getChildWithName (ids::MANUAL_OVERRIDE), nullptr);
              }, false },
            { "replaced tree holds the flag",
              [] (juce::ValueTree& s) { return paramOf (s, "2"); },
              [] (OverrideKnob& t)
              {
                  auto loaded = makeState();
                  addFlagChild (paramOf (loaded, "2"), true);
                  // setParamChild runs before the fixture's state is replaced. The knob has to
                  // read the flag that is already present in the new child.
                  t.knob->setParamChild (paramOf (loaded, "2"));
                  t.state = loaded;
              }, true },
            { "overridden at a load whose tree has no flag yet",
              [] (juce::ValueTree& s) { addFlagChild (paramOf (s, "2"), true); return paramOf (s, "2"); },
              [] (OverrideKnob& t)
              {
                  // The new PARAM child has no flag child at all, so the override held on the old
                  // tree must be dropped by setParamChild itself.
                  auto loaded = makeState();
                  t.knob->setParamChild (paramOf (loaded, "2"));
                  t.state = loaded;
              }, false },
            { "the first flag of the replaced tree arrives",
              [] (juce::ValueTree& s) { return paramOf (s, "2"); },
              [] (OverrideKnob& t)
              {
                  auto old = t.state;
                  t.state = makeState();
                  t.knob->setParamChild (paramOf (t.state, "2"));
                  // The old tree gets a false flag child and the new tree a true one, in that
                  // order. Only the new tree's flag may count.
                  addFlagChild (paramOf (old, "2"), false);
                  addFlagChild (paramOf (t.state, "2"), true);
              }, true },
            { "the old tree's flag no longer counts",
              [] (juce::ValueTree& s) { addFlagChild (paramOf (s, "2"), false); return paramOf (s, "2"); },
              [] (OverrideKnob& t)
              {
                  auto old = t.state;
                  t.state = makeState();
                  t.knob->setParamChild (paramOf (t.state, "2"));
                  // After the switch, the old tree's flag turning true must not reach the knob.
                  setFlag (paramOf (old, "2"), true);
              }, false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            state = makeState();
            // The previous case's knob is destroyed before build creates the next one on the fresh
            // state.
            knob.reset();

            build (c.beforeBuild (state));
            c.afterBuild (*this);

            if (c.overridden)
                expectOverridden (snapshot());
            else
                expectFree (snapshot());

            // Detaches the look before the next iteration's reset destroys this knob.
            knob->slider.setLookAndFeel (nullptr);
        }
    }

    TEST_F (OverrideKnob, LightShowsAtTheCornerOfTheKnobsCurrentSize)
    {
        build (paramOf (state, "2"));
        addFlagChild (paramOf (state, "2"), false);

        // Resized before the flag is set. The light then sits at 60 - 2 - 10 = 48 on both axes,
        // and the slider still fills the whole knob.
        knob->setBounds (0, 0, 60, 60);
        setFlag (paramOf (state, "2"), true);

        ASSERT_TRUE (knob->isOverridden());
        EXPECT_EQ (lightOf (*knob).getBounds(), juce::Rectangle<int> (48, 48, 10, 10));
        EXPECT_EQ (knob->slider.getBounds(), juce::Rectangle<int> (0, 0, 60, 60));
    }

    TEST (OverrideLight, FillsRedInsideAFaintOutline)
    {
        KSW::OverrideLED light;
        light.setVisible (true);

        const auto image = EditorTestSupport::snapshotOf (light);
        // A standalone light defaults to 10 x 10 at the origin, with red as its ledColourId.
        EXPECT_EQ (light.getBounds(), juce::Rectangle<int> (0, 0, 10, 10));
        EXPECT_EQ (light.findColour (KSW::OverrideLED::ledColourId).getARGB(), 0xffff0000u);

        for (int y = 2; y < 8; ++y)
            for (int x = 2; x < 8; ++x)
                ASSERT_EQ (image.getPixelAt (x, y).getARGB(), 0xffff0000u) << x << ", " << y;

        // The outline darkens the edge pixels a little; the corners stay open.
        const auto edge = image.getPixelAt (5, 0);
        EXPECT_GT (edge.getAlpha(), 0);
        EXPECT_LT (edge.getRed(), 255);
        // A corner pixel is not fully opaque, so the outline does not fill the corners.
        EXPECT_LT (image.getPixelAt (0, 0).getAlpha(), 255);
    }
} // namespace
