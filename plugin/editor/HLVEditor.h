#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "modules/ksw_broadcast/DeviceList.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/editor/LookAndFeelSlider.h"

#include <functional>
#include <memory>

namespace KSW
{
    class BackgroundImage;
    class SliderWithOverrideLED;
} // namespace KSW

namespace Gui
{
    class PresetPanel;
}

class DeviceSettingsComponent;
class HLVImageManager;
class InfoWindow;
class PlugInSettingsComponent;
class SettingsWindow;

// The plug-in's window content in its fixed 1140 x 246 design space (the
// scaling wrapper stretches it to the window): the preset bar, the
// background, the device menu button, the six knobs with their override
// lights, the Bypass button, the display picture and the search and address
// labels. It follows the state tree (search, bound address, lost stream,
// another instance holding the unit), shows one tracked information window
// at a time, and runs the device menu with its dialogs and device switching.
//
// Message thread only, except the state listener, which may be called on
// any thread and then hands its reaction to the message thread. Everything
// that may call back later (the menu, dialogs, a device switch, posted
// reactions) holds the editor weakly and does nothing once it is gone.
class HLVEditor : public juce::Component,
                  private juce::ValueTree::Listener
{
public:
    // The device menu's item ids. Listed units take the ids from
    // firstDevice upward, skipping the fixed ids at and above rescanDevices.
    enum MenuItemId
    {
        showIp = 1,
        website = 2,
        checkForUpdates = 3,
        aboutUs = 5,
        setIpManually = 6,
        firstDevice = 7,
        rescanDevices = 100,
        switchStyle = 101,
        identifyDevice = 102
    };

    // The menu id of listed unit `index`, and back (-1 for an id of no unit).
    static int deviceItemId (int index) noexcept;
    static int deviceIndexForItemId (int itemId) noexcept;

    static constexpr const char* productPageAddress = "https://korvane.example/halvorav2";
    static constexpr const char* versionText = "2.2.1";

    static const juce::String searchingText;   // "Searching for device…"
    static const juce::String noAddressText;   // "—"

    HLVEditor (KSW::PluginProcessor& processor, juce::AudioProcessorValueTreeState& state);
    ~HLVEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseDrag (const juce::MouseEvent& event) override;
    void mouseUp (const juce::MouseEvent& event) override;

    // Knobs, Bypass button, preset bar, display picture and background; the
    // menu button and the labels are never disabled.
    void setControlsEnabled (bool enabled);
    bool areControlsEnabled() const noexcept { return controlsEnabled; }

    void updateDeviceIpLabel();

    // Shows a message in the one tracked information window; dropped while
    // that window is open.
    void showInfo (const juce::String& title, const juce::String& message);

    bool isGreenStyle() const;
    void applyStyleBackground (bool green);

    // The menu button's click: builds the device menu afresh and shows it.
    void showDeviceMenu();

    // The menu the last click built, with the units it listed (entry i
    // belongs to deviceItemId (i)). Empty before the first click.
    const juce::PopupMenu* getDeviceMenu() const noexcept { return deviceMenu.get(); }
    const KSW::DeviceList& getDeviceMenuEntries() const noexcept { return deviceMenuEntries; }

    Gui::PresetPanel* getPresetPanel() const noexcept { return presetPanel.get(); }
    InfoWindow* getTrackedInfoWindow() const noexcept;

    // True from a device switch's start until its result has been handled
    // (every switch gets one: the unit answered, nothing answered, or a
    // later change of the link came first).
    bool isSwitchPending() const noexcept { return switchesPending > 0; }

    // The dialogs' texts.
    static const juce::String identifyMessage;
    static juce::String switchGuardMessage (const juce::String& savedSerial);
    static juce::String noDeviceMessage (const juce::String& address);
    static const juce::String invalidIpMessage;

private:
    //==============================================================================
    void createKnobControls();

    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
    void valueTreeRedirected (juce::ValueTree& tree) override;

    // The reaction to a change of `property`, on the message thread.
    void react (const juce::Identifier& property);
    void updateSearchingState (const juce::Identifier& property);
    void showConnectionLost (const juce::String& reason);
    void showDeviceUnavailable (const juce::String& reason);
    void replacePresetPanel();
    void rebindKnobsToState();
    bool hasAddress() const;

    // The device menu and device switching.
    void handleMenuResult (int itemId);
    void showAddressDialog();
    void showManualAddressDialog();
    void applyManualIp (const juce::String& text);
    void switchDeviceWithGuard (const juce::String& targetSerial, std::function<void()> action);
    void switchToManualIp (const juce::String& address);
    void switchToListedDevice (const juce::String& address, const juce::String& serial);
    void switchTo (const juce::String& address);
    void finishSwitch (const juce::String& address, KSW::PluginProcessor::ConnectOutcome outcome);
    void toggleStyle();
    void showIdentifyConfirmation();
    void showAboutBox();

    //==============================================================================
    juce::AudioProcessorValueTreeState& state;
    KSW::PluginProcessor& processor;

    juce::Image* backgroundImage = nullptr;
    juce::Image* buttonLitImage = nullptr;
    juce::Image* buttonUnlitImage = nullptr;
    juce::Image* knobFilmstrip = nullptr;
    juce::Image menuIcon;
    juce::Image menuIconDown;
    std::shared_ptr<HLVImageManager> imageManager;

    juce::Value deviceIpValue;
    juce::Value mouseDragValue;

    LookAndFeelSlider knobLook;

    std::unique_ptr<KSW::BackgroundImage> background;
    std::unique_ptr<Gui::PresetPanel> presetPanel;
    std::unique_ptr<juce::ImageButton> menuButton;
    std::unique_ptr<SettingsWindow> settingsWindow;
    juce::Component::SafePointer<InfoWindow> infoWindow;

    std::unique_ptr<DeviceSettingsComponent> deviceSettings;
    std::unique_ptr<PlugInSettingsComponent> plugInSettings;

    juce::OwnedArray<KSW::SliderWithOverrideLED> knobs;
    juce::OwnedArray<juce::AudioProcessorValueTreeState::SliderAttachment> sliderAttachments;
    juce::OwnedArray<juce::ImageButton> buttons;
    juce::OwnedArray<juce::AudioProcessorValueTreeState::ButtonAttachment> buttonAttachments;

    std::unique_ptr<juce::ImageComponent> displayPicture;
    std::unique_ptr<juce::Label> searchingLabel;
    std::unique_ptr<juce::Label> deviceIpLabel;

    std::unique_ptr<juce::PopupMenu> deviceMenu;
    std::unique_ptr<juce::PopupMenu::Options> deviceMenuOptions;
    KSW::DeviceList deviceMenuEntries;

    bool controlsEnabled = false;
    int switchesPending = 0;

    // From showing the device menu until its result arrives. The framework
    // leaves a menu open when its target goes, so the editor closes its own.
    bool deviceMenuShowing = false;

    // Made on the message thread at construction, so that the state listener
    // can hand a weak reference to other threads' reactions.
    juce::Component::SafePointer<HLVEditor> weakSelf;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HLVEditor)
};
