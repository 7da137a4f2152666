#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace HostProbe
{
    // A plain desktop window holding a plug-in editor, as a host shows it.
    // It does not own the editor: the host deletes the editor itself, before
    // the plug-in.
    class EditorWindow : public juce::DocumentWindow
    {
    public:
        explicit EditorWindow (juce::AudioProcessorEditor& editor);
        ~EditorWindow() override;

        void closeButtonPressed() override {}

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EditorWindow)
    };
} // namespace HostProbe
