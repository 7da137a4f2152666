/*
 * Builds the editor's preset bar and turns each click into a call on the preset manager. Opening
 * the menu rereads the disk, and the menu nests folders with item ID index + 1 into
 * allPresetNames; picking an item loads that preset and then re-syncs the shown selection. Save
 * goes to a process-wide test handler, the platform file chooser or the bar's own name dialog, and
 * each path ends in savePreset and a refresh. The handler slot and the dialog override are statics
 * shared by every panel; the scoped classes swap them in and restore them, so nested scopes must
 * end in reverse order.
 */
#include "plugin/presets/PresetPanel.h"

#include "plugin/editor/EditorAlertWindow.h"
#include "plugin/editor/UrlLauncher.h"
#include "plugin/presets/PresetManager.h"

namespace Gui
{
    namespace
    {
        // Margin in pixels, applied once round the whole bar and again round each slot, so
        // neighbouring controls sit 8 px apart.
        constexpr int inset = 4;

        PresetPanel::SaveDialogHandler& saveDialogHandler()
        {
            // Created on first use and shared by every panel in the process; an empty function
            // means no handler is in place.
            static PresetPanel::SaveDialogHandler handler;
            return handler;
        }

        std::optional<bool>& systemSaveDialogOverride()
        {
            // Empty means ask the platform; a value set by ScopedSystemSaveDialog wins over it.
            static std::optional<bool> available;
            return available;
        }

        const juce::String nameFieldName { "name" };

        void setUpButton (juce::TextButton& button, const juce::String& text, PresetPanel& panel,
                          juce::Button::Listener& listener)
        {
            // The panel is both the button's parent and its listener; the destructor removes the
            // same listener.
            button.setButtonText (text);
            button.setMouseCursor (juce::MouseCursor::PointingHandCursor);
            panel.addAndMakeVisible (button);
            button.addListener (&listener);
        }
    } // namespace

    const juce::String PresetPanel::saveDialogTitle { "Please enter the name of the preset to save" };
    const juce::String PresetPanel::noPresetText { "No Preset Selected" };

    //==============================================================================
    PresetPanel::ScopedSaveDialogHandler::ScopedSaveDialogHandler (SaveDialogHandler handler)
        : previous (std::exchange (saveDialogHandler(), std::move (handler)))
    {
    }

    PresetPanel::ScopedSaveDialogHandler::~ScopedSaveDialogHandler()
    {
        // Puts back whatever was in place before, which may itself be a handler from an outer
        // scope.
        saveDialogHandler() = std::move (previous);
    }

    PresetPanel::ScopedSystemSaveDialog::ScopedSystemSaveDialog (bool available)
        : previous (std::exchange (systemSaveDialogOverride(), available))
    {
    }

    PresetPanel::ScopedSystemSaveDialog::~ScopedSystemSaveDialog()
    {
        // May restore an empty optional, which hands the decision back to the platform.
        systemSaveDialogOverride() = previous;
    }

    bool PresetPanel::isSystemSaveDialogAvailable()
    {
        if (const auto& available = systemSaveDialogOverride(); available.has_value())
            return *available;

        return juce::FileChooser::isPlatformDialogAvailable();
    }

    //==============================================================================
    PresetPanel::RefreshingComboBox::~RefreshingComboBox() = default;

    void PresetPanel::RefreshingComboBox::showPopup()
    {
        // Runs before the base class builds the popup, so the menu shows the disk as it is at that
        // moment.
        if (onShowPopup != nullptr)
            onShowPopup();

        juce::ComboBox::showPopup();
    }

    //==============================================================================
    PresetPanel::PresetPanel (Service::PresetManager& manager)
        : presetManager (manager)
    {
        setUpButton (saveButton, "Save", *this, *this);
        setUpButton (deleteButton, "Delete", *this, *this);
        setUpButton (previousButton, "<", *this, *this);
        setUpButton (nextButton, ">", *this, *this);

        presetCombo.setTextWhenNothingSelected (noPresetText);
        presetCombo.setMouseCursor (juce::MouseCursor::PointingHandCursor);
        // The lambda captures this; the destructor clears it.
        presetCombo.onShowPopup = [this] { refreshPresetList(); };
        addAndMakeVisible (presetCombo);
        presetCombo.addListener (this);

        // Filled once here so the current preset shows in the closed box before the menu is first
        // opened.
        refreshPresetList();
    }

    PresetPanel::~PresetPanel()
    {
        // Listeners go first so that no callback reaches a panel that is half destroyed.
        saveButton.removeListener (this);
        deleteButton.removeListener (this);
        previousButton.removeListener (this);
        nextButton.removeListener (this);
        presetCombo.removeListener (this);

        // A save dialog still open delivers nothing from here on.
        fileChooser.reset();
        // The name dialog is owned by no component, so it is deleted here rather than left
        // outliving the bar.
        closeNameDialog();
        presetCombo.onShowPopup = nullptr;
    }

    //==============================================================================
    void PresetPanel::resized()
    {
        // Example for a 400 px bar: 392 px inside, so Save gets 78, "<" 39, the menu 156 and ">"
        // 39 (fractions truncated), and Delete gets the last 80, each less the inner inset.
        auto area = getLocalBounds().reduced (inset);
        const auto width = static_cast<float> (area.getWidth());

        // Fractions are taken of the full inner width, captured before any slot is removed, not of
        // the shrinking rest.
        const auto slot = [&area, width] (float fraction)
        {
            return area.removeFromLeft (static_cast<int> (width * fraction)).reduced (inset);
        };

        saveButton.setBounds (slot (0.2f));
        previousButton.setBounds (slot (0.1f));
        presetCombo.setBounds (slot (0.4f));
        nextButton.setBounds (slot (0.1f));
        deleteButton.setBounds (area.reduced (inset));
    }

    //==============================================================================
    juce::String PresetPanel::currentName() const
    {
        return presetManager.currentPresetName.toString();
    }

    void PresetPanel::refreshPresetList()
    {
        // Without dontSendNotification, clearing would fire comboBoxChanged.
        presetCombo.clear (juce::dontSendNotification);
        allPresetNames = presetManager.getAllPresets();

        auto* root = presetCombo.getRootMenu();
        buildPresetMenu (*root, {});
        root->addSeparator();
        // An ID far above index + 1 for any list under a million names, so it is told apart from a
        // preset.
        root->addItem (openPresetsFolderItemId, "Open Presets Folder...");

        // Re-selects without notification, so rebuilding never loads anything.
        selectCurrentPreset();
    }

    // Example: names "A", "Live/Hall", "Live/Room/X" with an empty prefix give a "Live" submenu
    // (Hall as ID 2 and a "Room" submenu with X as ID 3), then "A" as ID 1. Folders come first, in
    // the order they are first met, then the plain entries; prefix matching is case-sensitive.
    void PresetPanel::buildPresetMenu (juce::PopupMenu& menu, const juce::String& prefix)
    {
        juce::StringArray folders;

        for (const auto& name : allPresetNames)
        {
            if (! name.startsWith (prefix))
                continue;

            const auto rest = name.substring (prefix.length());
            const auto slash = rest.indexOfChar ('/');

            // A name with no further slash is an entry at this level; the second pass adds it.
            if (slash < 0)
                continue;

            const auto folder = rest.substring (0, slash);

            // Several presets share a folder; its submenu is built once.
            if (folders.contains (folder))
                continue;

            folders.add (folder);

            juce::PopupMenu subMenu;
            buildPresetMenu (subMenu, prefix + folder + "/");
            menu.addSubMenu (folder, subMenu);
        }

        for (int i = 0; i < allPresetNames.size(); ++i)
        {
            const auto& name = allPresetNames[i];

            if (! name.startsWith (prefix))
                continue;

            const auto rest = name.substring (prefix.length());

            if (! rest.containsChar ('/'))
                menu.addItem (i + 1, rest);
        }
    }

    void PresetPanel::selectCurrentPreset()
    {
        const auto name = currentName();
        // A name that is not listed gives ID 0, so the box shows noPresetText.
        const auto index = name.isEmpty() ? -1 : allPresetNames.indexOf (name);
        presetCombo.setSelectedId (index + 1, juce::dontSendNotification);
    }

    // After a load, the bar shows what is current: the loaded preset, or,
    // when the load failed, the preset that stayed current. A preset that
    // appeared on the disk since the last refresh brings the menu up to date.
    void PresetPanel::showLoadedPreset()
    {
        const auto name = currentName();

        // A current name missing from the list was written after the list was read, so the whole
        // menu is rebuilt.
        if (name.isNotEmpty() && ! allPresetNames.contains (name))
            refreshPresetList();
        else
            selectCurrentPreset();
    }

    //==============================================================================
    void PresetPanel::comboBoxChanged (juce::ComboBox* comboBox)
    {
        if (comboBox != &presetCombo)
            return;

        const auto id = presetCombo.getSelectedId();

        if (id == openPresetsFolderItemId)
        {
            // The folder item is an action, not a preset, so the box returns to the current preset
            // before the folder is shown.
            selectCurrentPreset();
            UrlLauncher::reveal (presetManager.presetFolder);
            return;
        }

        // Covers ID 0 and any ID the list no longer holds.
        if (id < 1 || id > allPresetNames.size())
            return;

        presetManager.loadPreset (allPresetNames[id - 1]);
        showLoadedPreset();
    }

    void PresetPanel::buttonClicked (juce::Button* button)
    {
        if (button == &saveButton)
            openSaveDialog();
        else if (button == &previousButton)
            step (-1);
        else if (button == &nextButton)
            step (1);
        else if (button == &deleteButton)
            deleteCurrentPreset();
    }

    void PresetPanel::openSaveDialog()
    {
        // The pattern is "*." plus the manager's extension, e.g. "*.fxb".
        const SaveDialogRequest request { saveDialogTitle, presetManager.presetFolder, "*." + presetManager.fileExtension };

        // The SafePointer turns a result that arrives after the panel is gone into a no-op.
        SaveDialogCompletion onChosen = [panel = juce::Component::SafePointer<PresetPanel> (this)] (const juce::File& chosen)
        {
            if (auto* self = panel.getComponent())
                self->saveChosenFile (chosen);
        };

        // The previous dialog, if still open, is abandoned with its chooser.
        fileChooser.reset();
        closeNameDialog();

        // A handler in place (a test's) takes precedence over both real dialogs.
        if (const auto& handler = saveDialogHandler())
        {
            handler (request, std::move (onChosen));
            return;
        }

        // JUCE's own file browser would stand in for the system's dialog
        // here; it holds the host's whole window modal, and a host that
        // closes the editor under a modal component keeps the editor alive
        // past its plug-in. A name is all that is needed.
        if (! isSystemSaveDialogAvailable())
        {
            openNameDialog();
            return;
        }

        // The chooser is kept as a member so that resetting it abandons the dialog; the arguments
        // ask for the native dialog, with no parent component.
        fileChooser = std::make_unique<juce::FileChooser> (request.title, request.initialLocation, request.pattern, true, false, nullptr);
        fileChooser->launchAsync (juce::FileBrowserComponent::saveMode, [onChosen] (const juce::FileChooser& chooser)
        {
            // A cancel gives the empty file, which saveChosenFile ignores.
            onChosen (chooser.getResult());
        });
    }

    // Shown at once and answered later. A bar that goes first, or a second
    // Save, closes it unanswered.
    void PresetPanel::openNameDialog()
    {
        // Allocated with new: it deletes itself when answered, or closeNameDialog deletes it, and
        // nameDialog shows which has happened.
        auto* dialog = new EditorAlertWindow (saveDialogTitle, {}, juce::MessageBoxIconType::NoIcon);
        dialog->addTextEditor (nameFieldName, {}, {}, false);
        // Return answers 1 (OK), Escape answers 0.
        dialog->addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey));
        dialog->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
        nameDialog = dialog;

        dialog->show ([panel = juce::Component::SafePointer<PresetPanel> (this), dialog] (int result)
        {
            // Called while the dialog and its field still exist.
            const auto typed = dialog->getTextEditorContents (nameFieldName);

            if (auto* self = panel.getComponent())
            {
                // Cleared before saving, so a later closeNameDialog does not delete the dialog
                // that is already answering.
                self->nameDialog = nullptr;

                if (result == 1)
                    self->saveTypedName (typed);
            }
        });
    }

    void PresetPanel::closeNameDialog()
    {
        // Deleted unanswered: its OK can no longer save anything.
        if (auto* open = nameDialog.getComponent())
            delete open;

        // Reset even when the dialog is already gone.
        nameDialog = nullptr;
    }

    // A typed name is a preset name as it stands: folders separated by "/",
    // dots kept, only a trailing preset extension cut. A name that would
    // leave the preset folder is the manager's to refuse (and report).
    void PresetPanel::saveTypedName (const juce::String& text)
    {
        // Example: "  Live/Hall.FXB " becomes "Live/Hall"; only whitespace becomes empty and saves
        // nothing.
        const auto name = withoutPresetExtension (text.trim());

        if (name.isEmpty())
            return;

        presetManager.savePreset (name);
        // Rebuilt so that the new file appears and, if it became current, is selected.
        refreshPresetList();
    }

    juce::String PresetPanel::withoutPresetExtension (const juce::String& name) const
    {
        const auto extension = "." + presetManager.fileExtension;
        // Case is ignored and only one extension is cut: "a.fxb.fxb" becomes "a.fxb".
        return name.endsWithIgnoreCase (extension) ? name.dropLastCharacters (extension.length()) : name;
    }

    void PresetPanel::saveChosenFile (const juce::File& chosen)
    {
        // The empty file is a cancelled dialog.
        if (chosen == juce::File())
            return;

        presetManager.savePreset (presetNameFromFile (chosen));
        refreshPresetList();
    }

    juce::String PresetPanel::presetNameFromFile (const juce::File& file) const
    {
        // Dialogs here add no extension and names may hold dots: only a
        // trailing preset extension is cut.
        const auto base = withoutPresetExtension (file.getFileName());

        const auto& folder = presetManager.presetFolder;

        if (folder == juce::File())
            return base;

        // Compared without regard to case, as the preset folder's own lookups are.
        const auto folderPath = folder.getFullPathName();
        const auto parentPath = file.getParentDirectory().getFullPathName();
        const auto separator = juce::String::charToString (juce::File::getSeparatorChar());

        // The appended separator keeps a sibling such as ".../Presets2" from counting as inside
        // ".../Presets". A file directly in the folder also fails this test and returns its base
        // name, which is the right name.
        if (! parentPath.startsWithIgnoreCase (folderPath + separator))
            return base;

        // Example: folder /d/Presets and file /d/Presets/Live/Hall.fxb give "Live" and so
        // "Live/Hall"; the +1 skips the separator.
        const auto relative = parentPath.substring (folderPath.length() + 1).replace (separator, "/");
        return relative + "/" + base;
    }

    // Steps through a fresh listing of the disk, wrapping at both ends;
    // without a current preset "<" takes the last and ">" the first.
    void PresetPanel::step (int direction)
    {
        // Read fresh rather than from allPresetNames, so the step follows the disk even when the
        // menu is stale.
        const auto list = presetManager.getAllPresets();

        if (list.isEmpty())
        {
            // With no presets, the box shows nothing selected.
            presetCombo.setSelectedId (0, juce::dontSendNotification);
            return;
        }

        const auto current = list.indexOf (currentName());
        auto next = current + direction;

        // Example with three presets: current 2 and ">" wraps to 0; no current preset and "<"
        // takes 2.
        if (current < 0)
            next = direction < 0 ? list.size() - 1 : 0;
        else if (next < 0)
            next = list.size() - 1;
        else if (next >= list.size())
            next = 0;

        presetManager.loadPreset (list[next]);
        showLoadedPreset();
    }

    void PresetPanel::deleteCurrentPreset()
    {
        const auto name = currentName();

        if (name.isNotEmpty())
        {
            const auto file = presetManager.getPresetFile (name);

            // The current name is cleared only when the file really was deleted; otherwise the
            // preset stays current.
            if (file.existsAsFile() && file.deleteFile())
                presetManager.currentPresetName = juce::String();
        }

        // Rebuilt in either case so that the menu matches the disk.
        refreshPresetList();
    }
} // namespace Gui
