/*
 * Shows an always-on-top message window centred on the main display, with an OK button and an
 * optional abort button. A click in the content goes through onButton to the window's answer. The
 * answer runs the result callback at most once and then deletes the window, which owns itself.
 * Closing the window with its title-bar button counts as abort. The window is registered with the
 * free-window tracker for as long as it exists.
 */
#include "plugin/editor/InfoWindow.h"

#include "plugin/editor/DesktopPlacement.h"
#include "plugin/editor/FreeWindowTracker.h"

namespace
{
    constexpr int windowWidth = 340;
    constexpr int windowHeight = 200;
    constexpr int buttonWidth = 78;
    constexpr int buttonHeight = 24;
    constexpr int buttonBottomInset = 44;

    std::unique_ptr<juce::TextButton> makeButton (const juce::String& componentName, const juce::String& text,
                                                  juce::Button::Listener& listener)
    {
        auto button = std::make_unique<juce::TextButton> (componentName);
        button->setButtonText (text);
        button->setConnectedEdges (juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight);
        button->addListener (&listener);
        return button;
    }
} // namespace

//==============================================================================
InfoWindowContent::InfoWindowContent (const juce::String& messageToShow, const juce::String& okText,
                                      const juce::String& abortText)
    : message (messageToShow)
{
    okButton = makeButton ("ok", okText, *this);
    addAndMakeVisible (*okButton);

    // An empty abort text gives a single-button window, and resized then centres the lone OK
    // button.
    if (abortText.isNotEmpty())
    {
        abortButton = makeButton ("abort", abortText, *this);
        addAndMakeVisible (*abortButton);
    }
}

InfoWindowContent::~InfoWindowContent()
{
    okButton->removeListener (this);

    if (abortButton != nullptr)
        abortButton->removeListener (this);
}

void InfoWindowContent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (InfoWindow::backgroundColour));

    g.setColour (juce::Colours::white);
    g.setFont (15.0f);
    g.drawFittedText (message, 24, 28, getWidth() - 48, getHeight() - 96, juce::Justification::centredTop, 6, 1.0f);
}

void InfoWindowContent::resized()
{
    const auto half = getWidth() / 2;
    const auto top = getHeight() - buttonBottomInset;

    if (abortButton != nullptr)
    {
        // With two buttons, abort ends 4 px left of centre (half - 82 + 78 = half - 4) and OK
        // starts 4 px right of it, leaving an 8 px gap. A lone OK at half - 39 is centred, since
        // 39 is half of 78.
        abortButton->setBounds (half - 82, top, buttonWidth, buttonHeight);
        okButton->setBounds (half + 4, top, buttonWidth, buttonHeight);
    }
    else
    {
        okButton->setBounds (half - 39, top, buttonWidth, buttonHeight);
    }
}

void InfoWindowContent::buttonClicked (juce::Button* button)
{
    // Clicks from any other button are ignored. Without an abort button, abortButton.get() is
    // nullptr, so a click on OK reports true.
    if (button != okButton.get() && button != abortButton.get())
        return;

    // The answer deletes the window and this content with it: work on a copy
    // of the callback and touch nothing of this object afterwards.
    const auto report = onButton;

    if (report)
        report (button == okButton.get());
}

//==============================================================================
InfoWindow::InfoWindow (juce::String title, juce::String message, juce::String okText, juce::String abortText,
                        std::function<void (bool)> onResultToCall)
    : juce::DocumentWindow (title, juce::Colour (backgroundColour), juce::DocumentWindow::closeButton, true),
      onResult (std::move (onResultToCall))
{
    setUsingNativeTitleBar (true);

    auto content = std::make_unique<InfoWindowContent> (message, okText, abortText);
    // The lambda captures the window, which owns this content, so the content cannot call it after
    // the window is gone.
    content->onButton = [this] (bool result) { answer (result); };
    // Passing false keeps the window at the size set below instead of resizing it to the content.
    setContentOwned (content.release(), false);

    setBounds (centredOnMainDisplay (windowWidth, windowHeight));
    setAlwaysOnTop (true);

    FreeWindowTracker::add (*this);

    setVisible (true);
    toFront (true);
}

InfoWindow::~InfoWindow()
{
    FreeWindowTracker::remove (*this);
}

void InfoWindow::closeButtonPressed()
{
    answer (false);
}

void InfoWindow::answer (bool result)
{
    // A second answer, such as a click after the title-bar close, does nothing.
    if (answered)
        return;

    answered = true;

    // onResult is emptied before the call, so the callback runs at most once.
    if (auto callback = std::exchange (onResult, nullptr))
    {
        const juce::Component::SafePointer<InfoWindow> self (this);
        callback (result);

        // A callback that deleted the window itself leaves nothing to delete.
        if (self == nullptr)
            return;
    }

    // The window deletes itself once answered, whether or not a callback was set.
    delete this;
}
