#include "plugin/editor/SettingsWindow.h"

#include "modules/common/StateIdentifiers.h"

namespace
{
    constexpr int settingsWidth = 400;
    constexpr int settingsHeight = 300;
    constexpr double fullBrightness = 10.0;
} // namespace

//==============================================================================
SettingsWindow::SettingsWindow()
    : juce::DocumentWindow ("Settings", juce::Colour (0xff2f4f4f), juce::DocumentWindow::allButtons, false)
{
    // The title bar is chosen before the window reaches the desktop: on
    // Linux, choosing it afterwards rebuilds the window and brings it to
    // the front, which shows it although it is hidden.
    setUsingNativeTitleBar (true);
    setResizable (true, true);
    setSize (settingsWidth, settingsHeight);

    // The window follows its content's size, so the content starts at the
    // window's size (an empty content would shrink the window to nothing).
    auto tabs = std::make_unique<juce::TabbedComponent> (juce::TabbedButtonBar::TabsAtTop);
    tabs->setSize (getWidth() - getContentComponentBorder().getLeftAndRight(),
                   getHeight() - getContentComponentBorder().getTopAndBottom());
    setContentOwned (tabs.release(), true);

    addToDesktop();
}

void SettingsWindow::closeButtonPressed()
{
    setVisible (false);
}

//==============================================================================
DeviceSettingsComponent::DeviceSettingsComponent (juce::AudioProcessorValueTreeState& stateToSet)
    : state (stateToSet)
{
    addAndMakeVisible (brightness);

    auto& slider = brightness.getSlider();

    // The slider's own notification, delivered asynchronously, writes the
    // value; it dies with the slider when the page goes first.
    slider.onValueChange = [this]
    {
        state.state.setProperty (StateIdentifiers::BRIGHTNESS_SCREEN_LED, brightness.getSlider().getValue(), nullptr);
    };

    slider.setValue (fullBrightness, juce::sendNotificationAsync);
}

DeviceSettingsComponent::~DeviceSettingsComponent()
{
    brightness.getSlider().onValueChange = nullptr;
}

void DeviceSettingsComponent::resized()
{
    brightness.setBounds (getLocalBounds().reduced (8).removeFromTop (60));
}

//==============================================================================
PlugInSettingsComponent::PlugInSettingsComponent (juce::AudioProcessorValueTreeState& stateToShow)
    : state (stateToShow)
{
    heading.setText ("Plug-in", juce::dontSendNotification);
    addAndMakeVisible (heading);
}

void PlugInSettingsComponent::resized()
{
    heading.setBounds (getLocalBounds().reduced (8).removeFromTop (20));
}
