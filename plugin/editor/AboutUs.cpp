/*
 * A fixed 300 by 300 window showing the logo, the version and serial lines, a web link and a Close
 * button. AboutUs owns an AboutUsContent, centres itself on the main display, registers with
 * FreeWindowTracker and shows itself as soon as it is built. Closing it deletes it, and the
 * content's Close button goes through the same path. Clicks on the link go to UrlLauncher instead
 * of the button's own handler.
 */
#include "plugin/editor/AboutUs.h"

#include "plugin/editor/DesktopPlacement.h"
#include "plugin/editor/EditorAssets.h"
#include "plugin/editor/FreeWindowTracker.h"
#include "plugin/editor/UrlLauncher.h"

namespace
{
    constexpr juce::uint32 contentColour = 0xff30514c;
    constexpr int boxSize = 300;

    // A web link that opens its address through the product's launcher.
    class LauncherLink : public juce::HyperlinkButton
    {
    public:
        using juce::HyperlinkButton::HyperlinkButton;

    protected:
        void clicked() override
        {
            UrlLauncher::open (getURL());
        }
    };
} // namespace

//==============================================================================
AboutUsContent::AboutUsContent (const juce::String& serial, const juce::String& version, const juce::String& serialPrefix)
    : versionText ("Version: " + version),
      serialText (serialPrefix + serial),
      logo (EditorAssets::decodeUncached (EditorAssets::logo()))
{
    closeButton = std::make_unique<juce::TextButton> ("new button");
    closeButton->setButtonText ("Close");
    // Connecting both edges squares off the button's left and right corners.
    closeButton->setConnectedEdges (juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight);
    closeButton->addListener (this);
    addAndMakeVisible (*closeButton);

    link = std::make_unique<LauncherLink> (linkText, juce::URL (linkAddress));
    link->setTooltip (linkText);
    link->setColour (juce::HyperlinkButton::textColourId, juce::Colours::white);
    addAndMakeVisible (*link);
}

AboutUsContent::~AboutUsContent()
{
    // Detaches while the button still exists, before the members are destroyed after this body.
    closeButton->removeListener (this);
}

void AboutUsContent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (contentColour));
    g.setColour (juce::Colours::white);

    // If the asset fails to decode, the logo is invalid and is skipped, while the text is still
    // painted.
    if (logo.isValid())
        g.drawImage (logo, juce::Rectangle<float> (50.0f, 30.0f, 200.0f, 36.0f), juce::RectanglePlacement::stretchToFit);

    g.setFont (13.0f);
    // The rows span the full boxSize width at fixed heights. The link is placed at y 137, in the
    // gap between the two rows.
    g.drawText (versionText, juce::Rectangle<int> (0, 100, 300, 24), juce::Justification::centred, true);
    g.drawText (serialText, juce::Rectangle<int> (0, 175, 300, 24), juce::Justification::centred, true);
}

void AboutUsContent::resized()
{
    // Fixed positions for boxSize: the link's centre at 75 + 150 / 2 = 150 is the middle of 300.
    closeButton->setBounds (112, 240, 78, 24);
    link->setBounds (75, 137, 150, 20);
}

void AboutUsContent::buttonClicked (juce::Button* button)
{
    if (button != closeButton.get())
        return;

    // Closing deletes the window and this content: nothing is touched after.
    if (auto* window = findParentComponentOfClass<juce::DocumentWindow>())
        window->closeButtonPressed();
}

//==============================================================================
AboutUs::AboutUs (juce::String title, juce::Colour backgroundColour, juce::String serial, juce::String version,
                  juce::String serialPrefix)
    : juce::DocumentWindow (title, backgroundColour, juce::DocumentWindow::closeButton, true)
{
    // The false argument keeps the window from resizing to fit its content, so the setBounds below
    // decides its size.
    setUsingNativeTitleBar (true);
    setContentOwned (new AboutUsContent (serial, version, serialPrefix), false);
    setBounds (centredOnMainDisplay (boxSize, boxSize));

    FreeWindowTracker::add (*this);
    setVisible (true);
}

AboutUs::~AboutUs()
{
    FreeWindowTracker::remove (*this);
}

void AboutUs::closeButtonPressed()
{
    // Requires the window to have been made with new, and the caller must touch nothing
    // afterwards. The destructor then removes it from FreeWindowTracker.
    delete this;
}
