/*
 * The plug-in's editor. It builds knobs and image buttons from the processor's layout tables,
 * attaches each one to its parameter, and places everything at fixed design coordinates. It
 * listens to the state tree for the device address, the search flag, the connection flag and the
 * arbitration reason. Changes are handled on the message thread only, through react, which dims or
 * enables the controls, updates the address label, rebuilds the preset bar or opens a single
 * information window. weakSelf guards every callback that may arrive after the editor is gone, and
 * a preset load that redirects the tree rebinds the values and the knobs' children.
 */
#include "plugin/editor/HLVEditor.h"

#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/editor/BackgroundImage.h"
#include "plugin/editor/EditorAssets.h"
#include "plugin/editor/EditorScale.h"
#include "plugin/editor/HLVImageManager.h"
#include "plugin/editor/InfoWindow.h"
#include "plugin/editor/SettingsWindow.h"
#include "plugin/editor/SliderWithOverrideLED.h"
#include "plugin/presets/PresetManager.h"
#include "plugin/presets/PresetPanel.h"

namespace ids = StateIdentifiers;

namespace
{
    // Each parameter is a PARAM child of the root tree, matched on its id property; the style
    // parameter picks between the two backgrounds.
    const juce::Identifier paramType ("PARAM");
    const juce::Identifier paramIdProperty ("id");
    const juce::String styleParameterId ("hlv_style_green");

    // All bounds are in design coordinates, 1140 by 246: the 38-pixel preset bar across the top,
    // the 208-pixel background below it (38 + 208 = 246), and the menu button in the free corner
    // left of the bar.
    const juce::Rectangle<int> backgroundBounds (0, 38, 1140, 208);
    const juce::Rectangle<int> presetBarBounds (80, 0, 1060, 38);
    const juce::Rectangle<int> menuButtonBounds (15, 4, 42, 30);
    const juce::Rectangle<int> settingsWindowBounds (100, 100, 400, 300);
    const juce::Rectangle<int> displayPictureBounds (673, 77, 250, 130);
    const juce::Rectangle<int> deviceIpLabelBounds (673, 44, 250, 26);
    constexpr int searchingLabelTop = 38;
    constexpr int searchingLabelHeight = 80;

    constexpr float disabledAlpha = 0.5f;

    // One typeface for every editor's address label, made on first use and
    // kept while JUCE runs: in a plug-in that ends when the module is
    // unloaded, before the module's own statics go (a typeface kept in a
    // static would outlive the glyphs' bookkeeping and read as a leak).
    class DisplayTypeface : private juce::DeletedAtShutdown
    {
    public:
        DisplayTypeface() = default;
        ~DisplayTypeface() override { clearSingletonInstance(); }

        // Made once, when the singleton is first created; the constructor falls back to the
        // default font when this is null.
        const juce::Typeface::Ptr typeface { EditorAssets::createDisplayTypeface() };

        JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (DisplayTypeface)
    };

    juce::Typeface::Ptr displayTypeface()
    {
        return DisplayTypeface::getInstance()->typeface;
    }

    // The first matching child wins; when none matches, an invalid tree comes back.
    juce::ValueTree findParamChild (const juce::ValueTree& root, const juce::String& parameterId)
    {
        for (const auto& child : root)
            if (child.hasType (paramType) && child[paramIdProperty].toString() == parameterId)
                return child;

        return {};
    }

    void setImagesOf (juce::ImageButton& button, bool keepProportions, const juce::Image& normal,
                      const juce::Image& over, const juce::Image& down)
    {
        // Images are not resized to fit the button, but they do rescale when it changes size. The
        // transparent overlays leave the faces untinted, and the zero alpha threshold makes the
        // whole rectangle clickable.
        button.setImages (false, true, keepProportions,
                          normal, 1.0f, juce::Colours::transparentBlack,
                          over, 1.0f, juce::Colours::transparentBlack,
                          down, 1.0f, juce::Colours::transparentBlack,
                          0.0f);
    }
} // namespace

JUCE_IMPLEMENT_SINGLETON (DisplayTypeface)

const juce::String HLVEditor::searchingText { juce::CharPointer_UTF8 ("Searching for device\xe2\x80\xa6") };
const juce::String HLVEditor::noAddressText { juce::CharPointer_UTF8 ("\xe2\x80\x94") };

//==============================================================================
HLVEditor::HLVEditor (KSW::PluginProcessor& processorToUse, juce::AudioProcessorValueTreeState& stateToUse)
    : state (stateToUse),
      processor (processorToUse),
      settingsWindow (std::make_unique<SettingsWindow>())
{
    // weakSelf is the guard that the asynchronous callbacks below capture; it reads null once the
    // editor has been deleted.
    weakSelf = this;

    menuIcon = EditorAssets::decodeCached (EditorAssets::menuIcon());
    menuIconDown = EditorAssets::decodeCached (EditorAssets::menuIconPressed());

    // The background starts on the manager's default picture and then switches to the one the
    // style parameter picks.
    imageManager = std::make_shared<HLVImageManager>();
    backgroundImage = imageManager->getBackground();

    background = std::make_unique<KSW::BackgroundImage> (*backgroundImage);
    background->setImage (*imageManager->getBackground (isGreenStyle()));

    // Raw pointers into the shared manager, which imageManager keeps alive for as long as the
    // editor exists.
    buttonLitImage = &imageManager->buttonLitImage;
    buttonUnlitImage = &imageManager->buttonUnlitImage;
    knobFilmstrip = &imageManager->knobFilmstrip;

    presetPanel = std::make_unique<Gui::PresetPanel> (*processor.presetManager);

    // The preset manager belongs to the processor and may call this after the editor is gone, so
    // the callback goes through weakSelf; the destructor also clears it.
    processor.presetManager->onError = [editorRef = weakSelf] (const juce::String& title, const juce::String& message)
    {
        if (auto* editor = editorRef.getComponent())
            editor->showInfo (title, message);
    };

    menuButton = std::make_unique<juce::ImageButton> ("MenuButton");
    // The menu button must exist first, because createKnobControls adds it and sets its images.
    createKnobControls();

    deviceSettings = std::make_unique<DeviceSettingsComponent> (state);
    plugInSettings = std::make_unique<PlugInSettingsComponent> (state);

    auto& root = state.state;
    // Follows the root's address property; valueTreeRedirected points it at the new tree after a
    // preset load.
    deviceIpValue.referTo (root.getPropertyAsValue (ids::DEVICE_IP, nullptr));

    displayPicture = std::make_unique<juce::ImageComponent>();

    if (auto* picture = imageManager->getExtraImage (0))
        displayPicture->setImage (*picture, juce::RectanglePlacement::centred);

    addAndMakeVisible (*displayPicture);

    root.addListener (this);
    mouseDragValue.referTo (root.getPropertyAsValue (ids::MOUSE_DRAG, nullptr));

    menuButton->onClick = [this] { showDeviceMenu(); };

    // The controls stay dimmed until an address is known; a search in progress dims them again
    // just below, even when there is an address.
    setControlsEnabled (hasAddress());

    searchingLabel = std::make_unique<juce::Label> ("searching", searchingText);
    searchingLabel->setJustificationType (juce::Justification::centred);
    searchingLabel->setFont (juce::Font (64.0f));
    searchingLabel->setColour (juce::Label::textColourId, juce::Colours::white);
    searchingLabel->setInterceptsMouseClicks (false, false);

    const bool searching = static_cast<bool> (root[ids::DEVICE_FINDER_SEARCHING]);
    // Added hidden, then shown only while a search runs.
    addChildComponent (*searchingLabel);
    searchingLabel->setVisible (searching);

    if (searching)
        setControlsEnabled (false);

    deviceIpLabel = std::make_unique<juce::Label> ("deviceIp", juce::String());
    deviceIpLabel->setJustificationType (juce::Justification::centredRight);

    // The shared typeface when it loaded, otherwise the default font at the same height.
    if (const auto typeface = displayTypeface())
        deviceIpLabel->setFont (juce::Font (typeface).withHeight (20.0f));
    else
        deviceIpLabel->setFont (juce::Font (20.0f));

    deviceIpLabel->setColour (juce::Label::textColourId, juce::Colours::white.withAlpha (0.85f));
    deviceIpLabel->setInterceptsMouseClicks (false, false);
    addAndMakeVisible (*deviceIpLabel);

    updateDeviceIpLabel();

    // Later children were added above the menu button; this puts it back on top without taking the
    // focus.
    menuButton->toFront (false);

    // The editor is laid out at the design size, and resized places every child.
    setSize (EditorScale::designWidth, EditorScale::designHeight);
}

HLVEditor::~HLVEditor()
{
    // No preset error may reach a dying editor.
    if (processor.presetManager != nullptr)
        processor.presetManager->onError = nullptr;

    state.state.removeListener (this);

    // A menu still open is closed with its editor; its result then finds no
    // editor. (Only one popup menu can be open at a time.)
    if (deviceMenuShowing)
        juce::PopupMenu::dismissAllActiveMenus();

    deviceMenuOptions.reset();
    deviceMenu.reset();
    menuButton.reset();

    // Attachments before the controls they drive; knobs before their look.
    sliderAttachments.clear();
    buttonAttachments.clear();
    knobs.clear();
    buttons.clear();
}

void HLVEditor::createKnobControls()
{
    addAndMakeVisible (*presetPanel);
    addAndMakeVisible (*background);
    // Adding order sets stacking: the background sits above the preset panel, and the menu button
    // above both.
    addAndMakeVisible (*menuButton);

    setImagesOf (*menuButton, false, menuIcon, menuIcon, menuIconDown);

    // One knob per row of the processor's knob layout, in the same order; resized and
    // rebindKnobsToState rely on knobs[i] matching knobLayout[i].
    for (const auto* row : processor.knobLayout)
    {
        const auto parameterId = row->paramId.getParamID();

        // The knob may get an invalid tree when the state has no child for this parameter.
        auto* knob = new KSW::SliderWithOverrideLED (findParamChild (state.state, parameterId));

        // A parameter the state lacks still adds a null entry, so attachment indices keep matching
        // the knobs.
        sliderAttachments.add (state.getParameter (parameterId) != nullptr
                                   ? new juce::AudioProcessorValueTreeState::SliderAttachment (state, parameterId, knob->slider)
                                   : nullptr);

        // Every knob shares the one knobLook; setting the filmstrip again for each knob sets the
        // same image.
        knob->slider.setLookAndFeel (&knobLook);
        knobLook.setFilmstrip (*knobFilmstrip);
        knob->slider.setSliderStyle (juce::Slider::RotaryVerticalDrag);
        knob->slider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);

        addAndMakeVisible (knob);
        knobs.add (knob);
    }

    for (const auto* row : processor.buttonLayout)
    {
        const auto parameterId = row->paramId.getParamID();
        auto* button = new juce::ImageButton();

        // As with the knobs, a null entry keeps buttons and attachments index-aligned.
        buttonAttachments.add (state.getParameter (parameterId) != nullptr
                                   ? new juce::AudioProcessorValueTreeState::ButtonAttachment (state, parameterId, *button)
                                   : nullptr);

        // The lit face shows while Bypass is off; switched on it shows pressed.
        setImagesOf (*button, true, *buttonLitImage, *buttonLitImage, *buttonUnlitImage);
        // The button keeps its own on/off state, which the attachment carries over to the
        // parameter.
        button->setClickingTogglesState (true);

        addAndMakeVisible (button);
        buttons.add (button);
    }
}

//==============================================================================
void HLVEditor::paint (juce::Graphics& g)
{
    // Opaque black under everything, showing wherever no child covers.
    g.fillAll (juce::Colour (0xff000000));
}

void HLVEditor::resized()
{
    if (background != nullptr)
        background->setBounds (backgroundBounds);

    if (presetPanel != nullptr)
        presetPanel->setBounds (presetBarBounds);

    if (menuButton != nullptr)
        menuButton->setBounds (menuButtonBounds);

    // Only as many as both the controls and the layout have; a control with no row keeps its
    // bounds.
    for (int i = 0; i < knobs.size() && i < processor.knobLayout.size(); ++i)
        knobs[i]->setBounds (processor.knobLayout[i]->bounds);

    for (int i = 0; i < buttons.size() && i < processor.buttonLayout.size(); ++i)
        buttons[i]->setBounds (processor.buttonLayout[i]->bounds);

    if (settingsWindow != nullptr)
        settingsWindow->setBounds (settingsWindowBounds);

    if (displayPicture != nullptr)
        displayPicture->setBounds (displayPictureBounds);

    if (deviceIpLabel != nullptr)
        deviceIpLabel->setBounds (deviceIpLabelBounds);

    // Full width, across the top of the background area.
    if (searchingLabel != nullptr)
        searchingLabel->setBounds (0, searchingLabelTop, getWidth(), searchingLabelHeight);
}

void HLVEditor::mouseDrag (const juce::MouseEvent&)
{
    // Drags on the editor itself, not on its children, set the shared drag property until the
    // mouse button is released.
    mouseDragValue = true;
}

void HLVEditor::mouseUp (const juce::MouseEvent&)
{
    mouseDragValue = false;
}

//==============================================================================
void HLVEditor::setControlsEnabled (bool enabled)
{
    // Remembered so that replacePresetPanel can give a new bar the same state.
    controlsEnabled = enabled;
    const auto alpha = enabled ? 1.0f : disabledAlpha;

    for (auto* knob : knobs)
    {
        // Knobs are both faded and disabled; the buttons below are only disabled.
        knob->setAlpha (alpha);
        knob->setEnabled (enabled);
    }

    for (auto* button : buttons)
        button->setEnabled (enabled);

    if (presetPanel != nullptr)
        presetPanel->setEnabled (enabled);

    if (displayPicture != nullptr)
    {
        displayPicture->setEnabled (enabled);
        displayPicture->setAlpha (alpha);
    }

    // The background is disabled but never faded.
    if (background != nullptr)
        background->setEnabled (enabled);
}

bool HLVEditor::hasAddress() const
{
    // An address made only of whitespace counts as none.
    return state.state[ids::DEVICE_IP].toString().containsNonWhitespaceChars();
}

void HLVEditor::updateDeviceIpLabel()
{
    if (deviceIpLabel == nullptr)
        return;

    const auto& root = state.state;
    juce::String text;

    // While a search runs the label is empty because the searching banner shows; with no address
    // it shows noAddressText, and otherwise it shows the address itself.
    if (static_cast<bool> (root[ids::DEVICE_FINDER_SEARCHING]))
        text = {};
    else if (! hasAddress())
        text = noAddressText;
    else
        text = root[ids::DEVICE_IP].toString();

    deviceIpLabel->setText (text, juce::dontSendNotification);
}

void HLVEditor::showInfo (const juce::String& title, const juce::String& message)
{
    // One message at a time: later ones are dropped, not queued.
    if (infoWindow != nullptr)
        return;

    // The editor does not own the window; infoWindow reads null once the window is deleted, and
    // the next message can then show.
    infoWindow = new InfoWindow (title, message, "OK", {}, nullptr);
}

InfoWindow* HLVEditor::getTrackedInfoWindow() const noexcept
{
    return infoWindow.getComponent();
}

bool HLVEditor::isGreenStyle() const
{
    // A missing style parameter means green; otherwise a normalised value above one half does.
    if (const auto* style = state.getParameter (styleParameterId))
        return style->getValue() > 0.5f;

    return true;
}

void HLVEditor::applyStyleBackground (bool green)
{
    if (background != nullptr)
        background->setImage (*imageManager->getBackground (green));
}

//==============================================================================
// Any thread. Only the identifier decides; off the message thread nothing of
// the tree or the components is touched here (the message thread may be
// changing them): the reaction runs there later, reading the state then, and
// not at all once the editor is gone.
void HLVEditor::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property)
{
    // Any other property returns at once, on whatever thread it changed.
    if (property != ids::DEVICE_IP && property != ids::DEVICE_FINDER_SEARCHING && property != ids::UDP_CONNECTED
        && property != ids::ARBITRATION_REASON)
        return;

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        react (property);
        return;
    }

    // Only the identifier is copied into the call; the tree is read when the call runs.
    juce::MessageManager::callAsync ([editorRef = weakSelf, property]
    {
        if (auto* editor = editorRef.getComponent())
            editor->react (property);
    });
}

void HLVEditor::react (const juce::Identifier& property)
{
    const auto& root = state.state;

    if (property == ids::DEVICE_IP || property == ids::DEVICE_FINDER_SEARCHING)
    {
        updateSearchingState (property);
    }
    else if (property == ids::UDP_CONNECTED)
    {
        const auto reason = root[ids::UDP_CONNECTION_REASON].toString();

        // Only a drop whose reason mentions a heartbeat, in any letter case, opens a message; a
        // connection coming back or any other reason shows nothing.
        if (! static_cast<bool> (root[ids::UDP_CONNECTED]) && reason.containsIgnoreCase ("heartbeat"))
            showConnectionLost (reason);
    }
    else if (property == ids::ARBITRATION_REASON)
    {
        const auto reason = root[ids::ARBITRATION_REASON].toString();

        // A reason cleared to empty shows nothing.
        if (reason.isNotEmpty())
            showDeviceUnavailable (reason);
    }
}

void HLVEditor::updateSearchingState (const juce::Identifier& property)
{
    const bool searching = static_cast<bool> (state.state[ids::DEVICE_FINDER_SEARCHING]);
    const bool bound = hasAddress();

    if (searchingLabel != nullptr)
        searchingLabel->setVisible (searching);

    // The bar is rebuilt only when the address itself changes to none, not when only the search
    // flag changes.
    if (! bound && property == ids::DEVICE_IP)
        replacePresetPanel();

    // Example: bound and not searching enables the controls; bound and searching, or no address at
    // all, dims them.
    setControlsEnabled (bound && ! searching);
    updateDeviceIpLabel();
}

void HLVEditor::showConnectionLost (const juce::String& reason)
{
    showInfo ("Connection lost", reason + ".\nReconnecting...");
}

void HLVEditor::showDeviceUnavailable (const juce::String& reason)
{
    showInfo ("Device unavailable", reason);
}

// A fresh bar shows the preset list and selection as they are now. It takes
// the other controls' state, so that it is never usable without a unit.
void HLVEditor::replacePresetPanel()
{
    // Without a preset manager the old bar stays.
    if (processor.presetManager == nullptr)
        return;

    // Assigning the new bar deletes the old one.
    presetPanel = std::make_unique<Gui::PresetPanel> (*processor.presetManager);
    addAndMakeVisible (*presetPanel);
    presetPanel->setBounds (presetBarBounds);
    presetPanel->setEnabled (controlsEnabled);
}

// A preset load replaced the whole tree: the address value and the knobs'
// override lights follow the new one.
void HLVEditor::valueTreeRedirected (juce::ValueTree&)
{
    auto& root = state.state;
    // The old Value objects pointed into the tree that was replaced.
    deviceIpValue.referTo (root.getPropertyAsValue (ids::DEVICE_IP, nullptr));
    mouseDragValue.referTo (root.getPropertyAsValue (ids::MOUSE_DRAG, nullptr));
    rebindKnobsToState();
}

void HLVEditor::rebindKnobsToState()
{
    // Only indices that both the knobs and the layout have are rebound.
    for (int i = 0; i < knobs.size() && i < processor.knobLayout.size(); ++i)
    {
        // Looked up by parameter id in the new tree, the same way the constructor does.
        const auto child = findParamChild (state.state, processor.knobLayout[i]->paramId.getParamID());

        // A tree without the control's child keeps the knob where it was.
        if (child.isValid())
            knobs[i]->setParamChild (child);
    }
}
