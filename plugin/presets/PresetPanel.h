#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>

namespace Service
{
    class PresetManager;
}

namespace Gui
{
    // The preset bar across the top of the editor: Save, "<", the preset
    // menu, ">" and Delete. It works only through the preset manager; the
    // menu is read from the disk each time it opens. It paints nothing
    // itself. Message thread only.
    class PresetPanel : public juce::Component,
                        private juce::Button::Listener,
                        private juce::ComboBox::Listener
    {
    public:
        static constexpr int openPresetsFolderItemId = 1000000;

        static const juce::String saveDialogTitle;
        static const juce::String noPresetText;

        explicit PresetPanel (Service::PresetManager& presetManager);
        ~PresetPanel() override;

        void resized() override;

        // The preset name a file chosen in the save dialog stands for: its
        // path below the preset folder, folders joined by "/", without a
        // trailing preset extension; a file outside the folder gives its
        // base name, to be saved directly in the folder.
        juce::String presetNameFromFile (const juce::File& file) const;

        //==============================================================================
        // The save dialog. The system's own dialog (zenity or kdialog), or
        // without one the bar's name dialog, opens unless a handler is in
        // place; a test completes the dialog through one, with the file
        // "chosen" or the empty file for a cancel.
        struct SaveDialogRequest
        {
            juce::String title;
            juce::File initialLocation;
            juce::String pattern;
        };

        using SaveDialogCompletion = std::function<void (const juce::File& chosen)>;
        using SaveDialogHandler = std::function<void (const SaveDialogRequest& request, SaveDialogCompletion onChosen)>;

        class ScopedSaveDialogHandler
        {
        public:
            explicit ScopedSaveDialogHandler (SaveDialogHandler handler);
            ~ScopedSaveDialogHandler();

        private:
            SaveDialogHandler previous;

            JUCE_DECLARE_NON_COPYABLE (ScopedSaveDialogHandler)
        };

        // Where neither zenity nor kdialog is installed, Save asks for the
        // preset's name in a small dialog of the bar's own, titled like the
        // system's dialog, that never waits for its answer. A test decides
        // here which of the two the machine has.
        class ScopedSystemSaveDialog
        {
        public:
            explicit ScopedSystemSaveDialog (bool available);
            ~ScopedSystemSaveDialog();

        private:
            std::optional<bool> previous;

            JUCE_DECLARE_NON_COPYABLE (ScopedSystemSaveDialog)
        };

        static bool isSystemSaveDialogAvailable();

    private:
        // A combo box whose menu is rebuilt just before it opens.
        class RefreshingComboBox : public juce::ComboBox
        {
        public:
            RefreshingComboBox() = default;
            ~RefreshingComboBox() override;

            void showPopup() override;

            std::function<void()> onShowPopup;

        private:
            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RefreshingComboBox)
        };

        void buttonClicked (juce::Button* button) override;
        void comboBoxChanged (juce::ComboBox* comboBox) override;

        void refreshPresetList();
        void buildPresetMenu (juce::PopupMenu& menu, const juce::String& prefix);
        void selectCurrentPreset();
        void showLoadedPreset();

        void openSaveDialog();
        void openNameDialog();
        void closeNameDialog();
        void saveChosenFile (const juce::File& chosen);
        void saveTypedName (const juce::String& text);
        juce::String withoutPresetExtension (const juce::String& name) const;
        void step (int direction);
        void deleteCurrentPreset();

        juce::String currentName() const;

        Service::PresetManager& presetManager;
        juce::TextButton saveButton;
        juce::TextButton deleteButton;
        juce::TextButton previousButton;
        juce::TextButton nextButton;
        RefreshingComboBox presetCombo;
        juce::StringArray allPresetNames;
        std::unique_ptr<juce::FileChooser> fileChooser;

        // The name dialog while it is open (it deletes itself when answered).
        juce::Component::SafePointer<juce::Component> nameDialog;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetPanel)
    };
} // namespace Gui
