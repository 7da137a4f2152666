/*
 * Places a left-aligned title label in a 20-pixel strip along the top and gives the slider all the
 * height below it.
 */
#include "plugin/editor/LabeledSlider.h"

LabeledSlider::LabeledSlider (const juce::String& titleText)
{
    title.setText (titleText, juce::dontSendNotification);
    title.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (title);
    addAndMakeVisible (slider);
}

void LabeledSlider::resized()
{
    auto area = getLocalBounds();
    title.setBounds (area.removeFromTop (20));
    slider.setBounds (area);
}
