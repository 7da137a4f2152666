/*
 * Shows a plug-in editor in a native desktop window that borrows the editor rather than owning it,
 * and gives it back untouched when the window is destroyed.
 */
#include "EditorWindow.h"

namespace HostProbe
{
    EditorWindow::EditorWindow (juce::AudioProcessorEditor& editor)
        : juce::DocumentWindow ("host_probe: " + editor.getAudioProcessor()->getName(),
                                juce::Colours::black,
                                juce::DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar (true);
        // The window is sized to fit the editor. When it closes, the editor is left for its owner
        // to delete.
        setContentNonOwned (&editor, true);
        setTopLeftPosition (40, 40);
        setVisible (true);
    }

    EditorWindow::~EditorWindow()
    {
        // Detaching the content first stops the window from deleting an editor it never owned.
        clearContentComponent();
    }
} // namespace HostProbe
