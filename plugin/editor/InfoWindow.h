#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

// The inside of an InfoWindow: the message and one button (a message) or two
// (a confirmation). It reports which button was used and nothing else.
class InfoWindowContent : public juce::Component,
                          public juce::Button::Listener
{
public:
    InfoWindowContent (const juce::String& message, const juce::String& okText, const juce::String& abortText);
    ~InfoWindowContent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

    const juce::String& getMessage() const noexcept { return message; }

    // Receives true for the ok button, false for the abort button.
    std::function<void (bool)> onButton;

private:
    std::unique_ptr<juce::TextButton> okButton;
    std::unique_ptr<juce::TextButton> abortButton;
    juce::String message;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InfoWindowContent)
};

// A small message or confirmation window on the desktop beside the editor.
// It shows itself when created, belongs to nobody, answers its creator once
// (true for ok; false for abort or the title bar's close button) and then
// deletes itself. A creator that may be gone by the time of the answer holds
// itself weakly in its callback; one that needs to know whether the window is
// still open holds a SafePointer to it. A window still open when JUCE shuts
// down is deleted without answering.
class InfoWindow : public juce::DocumentWindow
{
public:
    static constexpr juce::uint32 backgroundColour = 0xff30514c;

    InfoWindow (juce::String title, juce::String message, juce::String okText, juce::String abortText,
                std::function<void (bool)> onResult);
    ~InfoWindow() override;

    void closeButtonPressed() override;

private:
    // Answers once, then deletes the window. A close that arrives while the
    // answer is being delivered (from inside onResult) does nothing: the
    // answer in progress deletes the window when the callback returns.
    void answer (bool result);

    std::function<void (bool)> onResult;
    bool answered = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InfoWindow)
};
