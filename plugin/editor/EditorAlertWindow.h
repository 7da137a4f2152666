#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// A message box or input dialog the editor opens beside itself. It shows
// itself without waiting for anything, answers once with the result of the
// button used (0 for Escape or its close button) and then deletes itself;
// it may outlive the editor. Like the other free windows, one still open
// when JUCE shuts down is deleted then, without answering.
//
// It is not modal: a plug-in host that closes the editor while a modal
// component is up makes JUCE keep the editor until the plug-in itself is
// deleted, and tears it down then while JUCE's own message thread is
// starting again (a crash in VST2 hosts on Linux). It keeps its message
// text readable, for the tests that find it on the desktop.
class EditorAlertWindow : public juce::AlertWindow
{
public:
    EditorAlertWindow (const juce::String& title, const juce::String& message, juce::MessageBoxIconType iconType);
    ~EditorAlertWindow() override;

    // A message box with the framework's one default button ("OK", answering
    // to Return and Escape), shown at once.
    static EditorAlertWindow* showMessage (juce::MessageBoxIconType iconType, const juce::String& title,
                                           const juce::String& message);

    // Shows the window (its buttons added) on top, with the keyboard focus
    // in its first text field. `onResult` receives the result of the button
    // used while the window and its fields still exist.
    void show (std::function<void (int result)> onResult);

    const juce::String& getMessageText() const noexcept { return messageText; }

    bool keyPressed (const juce::KeyPress& key) override;
    void userTriedToCloseWindow() override;

private:
    // Answers once, then deletes the window.
    void answer (int result);

    juce::String messageText;
    std::function<void (int)> onResult;
    bool answered = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EditorAlertWindow)
};
