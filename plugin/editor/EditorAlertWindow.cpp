#include "plugin/editor/EditorAlertWindow.h"

#include "plugin/editor/FreeWindowTracker.h"

EditorAlertWindow::EditorAlertWindow (const juce::String& title, const juce::String& message,
                                      juce::MessageBoxIconType iconType)
    : juce::AlertWindow (title, message, iconType), messageText (message)
{
    FreeWindowTracker::add (*this);
}

EditorAlertWindow::~EditorAlertWindow()
{
    FreeWindowTracker::remove (*this);
}

EditorAlertWindow* EditorAlertWindow::showMessage (juce::MessageBoxIconType iconType, const juce::String& title,
                                                   const juce::String& message)
{
    auto* window = new EditorAlertWindow (title, message, iconType);
    window->addButton (TRANS ("OK"), 0, juce::KeyPress (juce::KeyPress::escapeKey), juce::KeyPress (juce::KeyPress::returnKey));
    window->show (nullptr);
    return window;
}

void EditorAlertWindow::show (std::function<void (int)> onResultToCall)
{
    onResult = std::move (onResultToCall);

    // Each button answers with its own result (the framework keeps it as
    // the button's command id) instead of ending a modal state.
    for (auto* child : getChildren())
    {
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
        {
            button->onClick = [this, button] { answer (button->getCommandID()); };
        }
    }

    setAlwaysOnTop (true);
    setVisible (true);
    toFront (true);

    for (auto* child : getChildren())
    {
        if (auto* field = dynamic_cast<juce::TextEditor*> (child))
        {
            field->grabKeyboardFocus();
            break;
        }
    }
}

bool EditorAlertWindow::keyPressed (const juce::KeyPress& key)
{
    // The buttons' own keys first (Return, Escape where a button has them),
    // then Escape as a close, and Return for a lone button.
    juce::TextButton* onlyButton = nullptr;
    int numButtons = 0;

    for (auto* child : getChildren())
    {
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
        {
            if (button->isRegisteredForShortcut (key))
            {
                button->triggerClick();
                return true;
            }

            onlyButton = button;
            ++numButtons;
        }
    }

    if (key.isKeyCode (juce::KeyPress::escapeKey))
    {
        answer (0);
        return true;
    }

    if (key.isKeyCode (juce::KeyPress::returnKey) && numButtons == 1)
    {
        onlyButton->triggerClick();
        return true;
    }

    return false;
}

void EditorAlertWindow::userTriedToCloseWindow()
{
    answer (0);
}

void EditorAlertWindow::answer (int result)
{
    if (std::exchange (answered, true))
        return;

    if (auto callback = std::exchange (onResult, nullptr))
    {
        const juce::Component::SafePointer<EditorAlertWindow> self (this);
        callback (result);

        if (self == nullptr)
            return;
    }

    // Nothing touches the window or the clicked button after this.
    delete this;
}
