#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace KSW
{
    // The small red light in a knob's corner that shows while the unit's own
    // front-panel control overrides the plug-in's value.
    class OverrideLED : public juce::Component
    {
    public:
        enum ColourIds
        {
            ledColourId = 0x2000000
        };

        static constexpr int size = 10;

        OverrideLED();

        void paint (juce::Graphics& g) override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OverrideLED)
    };

    // One knob: a rotary slider with an override light in its lower-right
    // corner. It follows the hardware-override flag that the device state
    // intake keeps in the MANUAL_OVERRIDE child of the control's PARAM child:
    // while the flag is set the light shows and the slider takes no input.
    class SliderWithOverrideLED : public juce::Component,
                                  private juce::ValueTree::Listener
    {
    public:
        // `paramChild` is the control's PARAM child in the state tree (not a
        // copy). A flag it already holds shows at once.
        explicit SliderWithOverrideLED (juce::ValueTree paramChild);
        ~SliderWithOverrideLED() override;

        // Follows another PARAM child, as after the state tree was replaced
        // by a preset load, and shows the flag that child holds (none: free).
        void setParamChild (juce::ValueTree newParamChild);

        const juce::ValueTree& getParamChild() const noexcept { return paramChild; }

        bool isOverridden() const noexcept { return overrideLED.isVisible(); }

        void resized() override;

        // Reached directly by the editor to attach the parameter and to set
        // the style and the look.
        juce::Slider slider;

    private:
        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
        void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child) override;
        void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int index) override;

        void showOverride (bool overridden);

        // The flag the PARAM child holds now; false when it has none.
        bool heldFlag() const;

        OverrideLED overrideLED;
        juce::ValueTree paramChild;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SliderWithOverrideLED)
    };
} // namespace KSW
