#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The inside of the about box: the maker's logo, the version, the bound
// unit's serial number, a link to the maker's web site and a Close button.
class AboutUsContent : public juce::Component,
                       public juce::Button::Listener
{
public:
    static constexpr const char* linkText = "korvane.example";
    static constexpr const char* linkAddress = "https://korvane.example";

    AboutUsContent (const juce::String& serial, const juce::String& version, const juce::String& serialPrefix);
    ~AboutUsContent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

    const juce::String& getVersionText() const noexcept { return versionText; }
    const juce::String& getSerialText() const noexcept { return serialText; }

private:
    std::unique_ptr<juce::TextButton> closeButton;
    std::unique_ptr<juce::HyperlinkButton> link;
    juce::String versionText;
    juce::String serialText;
    juce::Image logo;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutUsContent)
};

// The about box: a free desktop window that shows itself when created,
// belongs to nobody and deletes itself when closed. Any number may be open;
// each keeps the serial and version it was opened with. One still open when
// JUCE shuts down is deleted then.
class AboutUs : public juce::DocumentWindow
{
public:
    AboutUs (juce::String title, juce::Colour backgroundColour, juce::String serial, juce::String version,
             juce::String serialPrefix);
    ~AboutUs() override;

    void closeButtonPressed() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutUs)
};
