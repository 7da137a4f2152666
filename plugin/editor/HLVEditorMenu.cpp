// The editor's device menu, its dialogs and the device switch.

#include "plugin/editor/HLVEditor.h"

#include "platform/Sockets.h"
#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/editor/AboutUs.h"
#include "plugin/editor/EditorAlertWindow.h"
#include "plugin/editor/InfoWindow.h"
#include "plugin/editor/UrlLauncher.h"

namespace ids = StateIdentifiers;

namespace
{
    const juce::String styleParameterId ("hlv_style_green");

    // Listed units take the ids from firstDevice up to just below the fixed
    // items; further units continue above the fixed items, so that every
    // unit stays selectable and no id is ever shared.
    constexpr int idsBelowFixedItems = HLVEditor::rescanDevices - HLVEditor::firstDevice;   // 93
    constexpr int firstIdAboveFixedItems = HLVEditor::identifyDevice + 1;                    // 103
} // namespace

const juce::String HLVEditor::identifyMessage {
    "This will blink the connected device's Bypass button for about 6 seconds so you can tell which physical unit "
    "this plugin is talking to. The reverb will engage and disengage rapidly during the blink - this briefly affects "
    "the live audio path."
};

const juce::String HLVEditor::invalidIpMessage { "The entered IP address is not valid. Please try again." };

juce::String HLVEditor::switchGuardMessage (const juce::String& savedSerial)
{
    return "This plugin still holds the settings of device " + savedSerial
           + ", which isn't on the network right now. Connecting to another device will replace them with that "
             "device's current settings.\n\nSave a preset first if you want to keep them.";
}

juce::String HLVEditor::noDeviceMessage (const juce::String& address)
{
    return "No device responded at " + address + ".\nStaying on the current device.";
}

int HLVEditor::deviceItemId (int index) noexcept
{
    if (index < 0)
        return 0;

    return index < idsBelowFixedItems ? firstDevice + index
                                      : firstIdAboveFixedItems + (index - idsBelowFixedItems);
}

int HLVEditor::deviceIndexForItemId (int itemId) noexcept
{
    if (itemId >= firstDevice && itemId < rescanDevices)
        return itemId - firstDevice;

    if (itemId >= firstIdAboveFixedItems)
        return idsBelowFixedItems + (itemId - firstIdAboveFixedItems);

    return -1;
}

//==============================================================================
void HLVEditor::showDeviceMenu()
{
    const auto& root = state.state;

    deviceMenu = std::make_unique<juce::PopupMenu>();
    deviceMenu->addItem (showIp, "ShowIP");
    deviceMenu->addItem (website, "Website");
    deviceMenu->addItem (checkForUpdates, "Check for available Updates");

    deviceMenuEntries.clear();
    juce::PopupMenu devices;
    const auto list = root.getChildWithName (ids::DEVICE_IP_LIST);

    for (int i = 0; i < list.getNumChildren(); ++i)
    {
        const auto entry = list.getChild (i);
        const auto address = entry[ids::DEVICE_IP].toString();
        deviceMenuEntries.push_back ({ address, entry[ids::SERIAL].toString() });
        devices.addItem (deviceItemId (i), address);
    }

    // The framework disables a sub-menu without entries.
    deviceMenu->addSubMenu ("Change Device", devices);

    deviceMenu->addItem (identifyDevice, "Identify Device", static_cast<bool> (root[ids::CONNECTION]));
    deviceMenu->addItem (switchStyle, isGreenStyle() ? "Switch to Blue Device" : "Switch to Green Device");
    deviceMenu->addItem (aboutUs, "About Us");
    deviceMenu->addItem (setIpManually, "Set IP Manually");
    deviceMenu->addItem (rescanDevices, "Rescan Devices");

    deviceMenuOptions = std::make_unique<juce::PopupMenu::Options> (juce::PopupMenu::Options()
                                                                        .withTargetComponent (menuButton.get())
                                                                        .withMinimumWidth (150));

    deviceMenuShowing = true;

    deviceMenu->showMenuAsync (*deviceMenuOptions, [editorRef = weakSelf] (int itemId)
    {
        if (auto* editor = editorRef.getComponent())
        {
            editor->deviceMenuShowing = false;
            editor->handleMenuResult (itemId);
        }
    });
}

void HLVEditor::handleMenuResult (int itemId)
{
    switch (itemId)
    {
        case showIp:            showAddressDialog(); return;
        case aboutUs:           showAboutBox(); return;
        case setIpManually:     showManualAddressDialog(); return;
        case rescanDevices:     processor.rescanDevices(); return;
        case switchStyle:       toggleStyle(); return;
        case identifyDevice:    showIdentifyConfirmation(); return;

        case website:
        {
            const auto address = deviceIpValue.toString();

            if (address.isNotEmpty())
                UrlLauncher::open (juce::URL ("http://" + address));

            return;
        }

        case checkForUpdates:
            UrlLauncher::open (juce::URL (productPageAddress));
            return;

        default:
            break;
    }

    const auto index = deviceIndexForItemId (itemId);

    if (index < 0 || static_cast<size_t> (index) >= deviceMenuEntries.size())
        return;

    const auto entry = deviceMenuEntries[static_cast<size_t> (index)];

    if (entry.ip == deviceIpValue.toString())
        return;

    switchDeviceWithGuard (entry.serial, [editorRef = weakSelf, entry]
    {
        if (auto* editor = editorRef.getComponent())
            editor->switchToListedDevice (entry.ip, entry.serial);
    });
}

//==============================================================================
void HLVEditor::showAddressDialog()
{
    EditorAlertWindow::showMessage (juce::MessageBoxIconType::InfoIcon, "IP Address",
                                    state.state[ids::DEVICE_IP].toString());
}

void HLVEditor::showAboutBox()
{
    new AboutUs ("About Us", getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                 state.state[ids::SERIAL].toString(), versionText, "Device Serial: ");
}

void HLVEditor::showIdentifyConfirmation()
{
    // Not tracked: it neither waits for nor holds back other messages.
    new InfoWindow ("Identify Device", identifyMessage, "OK", "Abort", [editorRef = weakSelf] (bool ok)
    {
        if (auto* editor = editorRef.getComponent(); editor != nullptr && ok)
            editor->processor.startIdentifyBlink();
    });
}

void HLVEditor::toggleStyle()
{
    auto* style = state.getParameter (styleParameterId);

    if (style == nullptr)
        return;

    const bool wasGreen = style->getValue() > 0.5f;
    style->setValueNotifyingHost (wasGreen ? 0.0f : 1.0f);
    applyStyleBackground (! wasGreen);
}

//==============================================================================
void HLVEditor::showManualAddressDialog()
{
    auto* dialog = new EditorAlertWindow ("Set IP Address", {}, juce::MessageBoxIconType::NoIcon);
    dialog->addTextEditor ("text", deviceIpValue.toString(), "Enter value", false);
    dialog->addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey));
    dialog->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    const juce::Component::SafePointer<EditorAlertWindow> dialogRef (dialog);

    dialog->show ([editorRef = weakSelf, dialogRef] (int result)
    {
        if (result != 1 || dialogRef == nullptr)
            return;

        const auto text = dialogRef->getTextEditorContents ("text");

        if (auto* editor = editorRef.getComponent())
            editor->applyManualIp (text);
    });
}

// Only a plain dotted address of four decimal fields from 0 to 255 is tried,
// as the network layer takes it; anything else gets "Invalid IP" unless it
// is the address already bound.
void HLVEditor::applyManualIp (const juce::String& text)
{
    if (text == deviceIpValue.toString())
        return;

    if (! Platform::parseIpv4 (text).has_value())
    {
        EditorAlertWindow::showMessage (juce::MessageBoxIconType::WarningIcon, "Invalid IP", invalidIpMessage);
        return;
    }

    switchDeviceWithGuard ({}, [editorRef = weakSelf, text]
    {
        if (auto* editor = editorRef.getComponent())
            editor->switchToManualIp (text);
    });
}

void HLVEditor::switchDeviceWithGuard (const juce::String& targetSerial, std::function<void()> action)
{
    // The discovery module writes CONNECTION while it looks around, bound
    // unit or not: only a bound unit means the held settings are the unit's.
    const bool connected = static_cast<bool> (state.state[ids::CONNECTION]) && processor.isUnitBound();
    const auto saved = processor.getSavedSerial();

    if (connected || saved.isEmpty() || (targetSerial.isNotEmpty() && targetSerial == saved))
    {
        action();
        return;
    }

    // The question replaces any message still open, which answers no.
    if (auto* open = infoWindow.getComponent())
        open->closeButtonPressed();

    infoWindow = new InfoWindow ("Discard current settings?", switchGuardMessage (saved), "Connect anyway", "Cancel",
                                 [editorRef = weakSelf, action = std::move (action)] (bool ok)
    {
        auto* editor = editorRef.getComponent();

        if (editor == nullptr || ! ok)
            return;

        // The question is answered: it no longer holds back the switch's own
        // message, even though it closes only after this call.
        editor->infoWindow = nullptr;
        action();
    });
}

// The processor takes the unit's serial as it binds it; a switch that
// finds nobody leaves the serial of the unit whose settings are held.
void HLVEditor::switchToListedDevice (const juce::String& address, const juce::String&)
{
    switchTo (address);
}

void HLVEditor::switchToManualIp (const juce::String& address)
{
    switchTo (address);
}

// The processor probes the address off the message thread and answers
// every switch once, here; the editor may be gone by then.
void HLVEditor::switchTo (const juce::String& address)
{
    ++switchesPending;

    processor.connectToDevice (address, true, [editorRef = weakSelf, address] (KSW::PluginProcessor::ConnectOutcome outcome)
    {
        if (auto* editor = editorRef.getComponent())
            editor->finishSwitch (address, outcome);
    });
}

void HLVEditor::finishSwitch (const juce::String& address, KSW::PluginProcessor::ConnectOutcome outcome)
{
    using Outcome = KSW::PluginProcessor::ConnectOutcome;

    if (switchesPending > 0)
        --switchesPending;

    // A later switch, an unbind or a rescan came first and has its own
    // consequences for the editor: this one leaves nothing to show.
    if (outcome == Outcome::superseded)
        return;

    if (outcome == Outcome::noAnswer)
        showInfo ("No device", noDeviceMessage (address));

    replacePresetPanel();
}
