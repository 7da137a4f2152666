#include "plugin/editor/WrappedHLVEditor.h"

#include "plugin/core/PluginProcessor.h"

WrappedHLVEditor::WrappedHLVEditor (KSW::PluginProcessor& processor)
    : juce::AudioProcessorEditor (processor), hlvProcessor (processor)
{
    setSize (1140, 246);
}

void WrappedHLVEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff30514c));
    g.setColour (juce::Colours::white);

    for (const auto* knob : hlvProcessor.knobLayout)
    {
        g.drawEllipse (knob->bounds.toFloat().reduced (4.0f), 2.0f);
        g.drawText (knob->name, knob->bounds, juce::Justification::centred);
    }

    for (const auto* button : hlvProcessor.buttonLayout)
    {
        g.drawRect (button->bounds, 2);
        g.drawText (button->name, button->bounds, juce::Justification::centred);
    }

    g.drawText ("HalvoraV2", getLocalBounds().removeFromRight (400), juce::Justification::centred);
}
