/*
 * Pairs a title label with a slider in one component; callers reach the slider itself through
 * getSlider, while the title can only be read back as text.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// A slider with its title above it.
class LabeledSlider : public juce::Component
{
public:
    explicit LabeledSlider (const juce::String& title);

    void resized() override;

    juce::Slider& getSlider() noexcept { return slider; }
    juce::String getTitleText() const { return title.getText(); }

private:
    juce::Label title;
    juce::Slider slider;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LabeledSlider)
};
