/*
 * Tests the preset bar, Gui::PresetPanel, on a real KSW::PluginProcessor's preset manager, with
 * presets stored as files on disk. Each preset sets parameter "1" to its own value, so a load can
 * be seen in the parameter as well as in currentPresetName and the combo box text. Clicks go
 * through the message loop, and the tests pump it until they land. Saving is tested in two ways:
 * through a ScopedSaveDialogHandler that receives the file-chooser request, and through the bar's
 * own name dialog, found among the alert windows. The manager's onError records error titles, so
 * failed loads can be counted.
 */
#include <gtest/gtest.h>

#include "modules/common/StateIdentifiers.h"
#include "plugin/presets/PresetManager.h"
#include "plugin/presets/PresetPanel.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/editor/EditorWindowTestSupport.h"
#include "tests/support/MessagePump.h"

#include <optional>

namespace
{
    namespace ids = StateIdentifiers;
    using namespace EditorWindowTests;

    // Searches direct children only and returns the first TextButton whose text matches exactly,
    // or null.
    juce::TextButton* buttonWithText (juce::Component& parent, const juce::String& text)
    {
        for (auto* child : parent.getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == text)
                return button;

        return nullptr;
    }

    // A preset bar on a real processor's preset manager, over preset files
    // in user folders of the test's own. Each preset made here sets the
    // Input control to its own value, so a load shows in the parameter.
    class PresetBar : public ::testing::Test
    {
    protected:
        PresetBar()
        {
            // Keeps only the error titles. The handler captures this, so the destructor removes
            // it.
            presets().onError = [this] (const juce::String& title, const juce::String&) { errorTitles.add (title); };
        }

        // The panel goes first, so it no longer uses the manager. Then the handler capturing this
        // is cleared, and finally any dialog windows still open are closed.
        ~PresetBar() override
        {
            panel.reset();
            presets().onError = nullptr;
            closeFreeWindows();
        }

        Service::PresetManager& presets() { return *processor.presetManager; }
        juce::File folder() { return presets().presetFolder; }
        juce::String current() { return presets().currentPresetName.toString(); }

        // Moves parameter "1" through its normalised range, then saves, so the file holds that
        // value. The ASSERT returns only from this helper.
        void makePreset (const juce::String& name, float input)
        {
            auto* parameter = processor.valueTreeState.getParameter ("1");
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (input));
            presets().savePreset (name);
            ASSERT_TRUE (presets().getPresetFile (name).existsAsFile()) << name;
        }

        // The value is incremented before each use, so the presets get 20, 30, 40 and so on in
        // order. PreviousAndNextWrapAround relies on this mapping.
        void makePresets (std::initializer_list<const char*> names)
        {
            float input = 10.0f;

            for (const auto* name : names)
                makePreset (name, input += 10.0f);
        }

        // Replaces any earlier panel, so a fresh one reads the current state. The fixed 1060 x 38
        // size is what the slot bounds in ControlsSitInTheirSlots depend on.
        Gui::PresetPanel& openPanel()
        {
            panel = std::make_unique<Gui::PresetPanel> (presets());
            panel->setBounds (0, 0, 1060, 38);
            return *panel;
        }

        // Dereferences the first ComboBox child without checking it; the panel must be open.
        juce::ComboBox& combo() { return *EditorTestSupport::findChild<juce::ComboBox> (*panel); }

        // triggerClick delivers the click asynchronously. onClick is temporarily replaced, so it
        // only marks when the click has arrived; the panel's own reaction must therefore come
        // through another route. Afterwards onClick is cleared.
        void click (const juce::String& buttonText)
        {
            auto* button = buttonWithText (*panel, buttonText);
            ASSERT_NE (button, nullptr) << buttonText;

            // A click is delivered through the message loop, as a user's is.
            bool clicked = false;
            button->onClick = [&clicked] { clicked = true; };
            button->triggerClick();
            ASSERT_TRUE (TestSupport::pumpUntil ([&clicked] { return clicked; }, promptMs));
            button->onClick = nullptr;
        }

        void choose (int itemId)
        {
            // Synchronous notification, so the panel has handled the selection before choose
            // returns.
            combo().setSelectedId (itemId, juce::sendNotificationSync);
        }

        // home is declared before processor, so it is set up before the processor is constructed
        // and torn down after it.
        TestHome home;
        KSW::PluginProcessor processor;
        std::unique_ptr<Gui::PresetPanel> panel;
        juce::StringArray errorTitles;
    };

    //==============================================================================
    TEST_F (PresetBar, ControlsSitInTheirSlots)
    {
        auto& bar = openPanel();

        struct Place { const char* text; juce::Rectangle<int> bounds; };

        // The four buttons and the combo fill the 1060-wide bar with 8-pixel gaps and margins. For
        // example, Delete ends at 848 + 204 = 1052, leaving 8 to the right edge, and the combo
        // spans 323 to 735 between the two step buttons.
        const Place places[] = {
            { "Save",   { 8, 8, 202, 22 } },
            { "<",      { 218, 8, 97, 22 } },
            { ">",      { 743, 8, 97, 22 } },
            { "Delete", { 848, 8, 204, 22 } },
        };

        for (const auto& place : places)
        {
            SCOPED_TRACE (place.text);
            auto* button = buttonWithText (bar, place.text);
            ASSERT_NE (button, nullptr);
            EXPECT_EQ (button->getBounds(), place.bounds);
            EXPECT_TRUE (button->isVisible());
        }

        EXPECT_EQ (combo().getBounds(), juce::Rectangle<int> (323, 8, 412, 22));
        EXPECT_EQ (combo().getTextWhenNothingSelected(), "No Preset Selected");

        EditorTestSupport::saveSnapshot (EditorTestSupport::snapshotOf (bar), "preset-bar");
    }

    // Sub-menus first at every level, in the order of their first preset,
    // then the level's presets; the folder entry last.
    TEST_F (PresetBar, MenuMirrorsTheFolderTree)
    {
        struct Case
        {
            const char* what;
            std::vector<const char*> presets;
            juce::String expected;
        };

        // Item IDs follow the order of the preset names, while placement follows the
        // sub-menu-first rule. In the example, Plate keeps ID 3 but is listed after both
        // sub-menus, and in the last row M's x has ID 2 yet comes before A.
        const Case cases[] = {
            { "none", {}, "Open Presets Folder...=1000000" },
            { "example", { "Live/Club", "Live/Hall", "Plate", "Studio/Vocal/Lead" },
              "Live>[Club=1; Hall=2]; Studio>[Vocal>[Lead=4]]; Plate=3; ---; Open Presets Folder...=1000000" },
            { "folders between presets", { "A", "M/x", "Z" }, "M>[x=2]; A=1; Z=3; ---; Open Presets Folder...=1000000" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            // Removes the previous case's presets, so each case reads only its own.
            folder().deleteRecursively();

            float input = 0.0f;

            for (const auto* name : c.presets)
                makePreset (name, input += 1.0f);

            // With nothing current, the combo shows no selection and its text is empty.
            presets().currentPresetName = juce::String();
            openPanel();
            EXPECT_EQ (outline (*combo().getRootMenu()), c.expected);
            EXPECT_EQ (combo().getText(), "");
        }
    }

    TEST_F (PresetBar, ShowsTheCurrentPresetByItsLastSegment)
    {
        makePresets ({ "Live/Club", "Live/Hall", "Plate" });
        presets().currentPresetName = "Live/Hall";
        openPanel();

        // 2 is Live/Hall's ID, and the combo shows only the part after the last slash.
        EXPECT_EQ (combo().getSelectedId(), 2);
        EXPECT_EQ (combo().getText(), "Hall");
    }

    // The menu is read from the disk each time it opens: a preset another
    // program saved meanwhile is there.
    TEST_F (PresetBar, OpeningTheMenuReadsTheDisk)
    {
        makePresets ({ "A" });
        auto& bar = openPanel();
        bar.addToDesktop (0);
        bar.setVisible (true);

        presets().savePreset ("B");
        // current is set back to A after B is saved, so the menu opens with A shown.
        presets().currentPresetName = "A";
        combo().showPopup();
        // The popup opens asynchronously, so the test pumps until it appears.
        ASSERT_TRUE (pumpUntilMenuOpen());

        juce::StringArray texts;

        for (const auto& item : itemsOf (*openMenus().front()))
            texts.add (item.separator ? "---" : item.text);

        EXPECT_EQ (texts.joinIntoString ("|"), "A|B|---|Open Presets Folder...");
        EXPECT_EQ (combo().getText(), "A");

        ASSERT_TRUE (pressMenuItem (*openMenus().front(), "B"));
        // Choosing B loads it through the message loop, so the test waits for current to change.
        ASSERT_TRUE (TestSupport::pumpUntil ([this] { return current() == "B"; }, promptMs));
        EXPECT_EQ (combo().getText(), "B");
        EXPECT_TRUE (pumpUntilNoMenu());
    }

    //==============================================================================
    TEST_F (PresetBar, PreviousAndNextWrapAround)
    {
        struct Case
        {
            const char* current;
            const char* button;
            const char* loaded;
        };

        // The steps wrap: < from the first preset goes to the last, and > from the last goes to
        // the first. With nothing current, < picks the last preset, C, and > picks the first, A.
        const Case cases[] = {
            { "B", "<", "A" },
            { "B", ">", "C" },
            { "C", ">", "A" },
            { "A", "<", "C" },
            { "",  "<", "C" },
            { "",  ">", "A" },
        };

        makePresets ({ "A", "B", "C" });
        const std::map<juce::String, float> inputOf { { "A", 20.0f }, { "B", 30.0f }, { "C", 40.0f } };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.current) + " " + c.button);
            presets().currentPresetName = juce::String (c.current);
            // A fresh panel for each case, so the combo starts on that case's current preset.
            openPanel();

            click (c.button);

            EXPECT_EQ (current(), c.loaded);
            EXPECT_EQ (combo().getText(), c.loaded);
            EXPECT_FLOAT_EQ (parameterValue (processor, "1"), inputOf.at (c.loaded));
        }
    }

    TEST_F (PresetBar, StepsReachPresetsSavedSinceTheMenuWasBuilt)
    {
        makePresets ({ "A" });
        presets().currentPresetName = "A";
        openPanel();

        makePreset ("B", 77.0f);
        // current is put back to A, so > steps from A onto B, the preset saved after the panel's
        // menu was built.
        presets().currentPresetName = "A";

        click (">");
        EXPECT_EQ (current(), "B");
        EXPECT_EQ (combo().getText(), "B");
        EXPECT_FLOAT_EQ (parameterValue (processor, "1"), 77.0f);
    }

    // With no presets, both steps leave the combo on ID 0 and nothing current.
    TEST_F (PresetBar, WithoutPresetsTheStepsOnlyClearTheSelection)
    {
        openPanel();

        for (const auto* button : { "<", ">" })
        {
            click (button);
            EXPECT_EQ (combo().getSelectedId(), 0);
            EXPECT_EQ (current(), "");
        }
    }

    //==============================================================================
    // The save dialog, completed as a user would complete it (the tests put
    // themselves in place of zenity or kdialog).
    class SaveDialog
    {
    public:
        // Installs the handler for this object's lifetime. Each request is logged, and its
        // completion is kept in pending until complete is called.
        SaveDialog()
            : handler ([this] (const Gui::PresetPanel::SaveDialogRequest& request, Gui::PresetPanel::SaveDialogCompletion onChosen)
              {
                  requests.push_back (request);
                  pending = std::move (onChosen);
              })
        {
        }

        void complete (const juce::File& chosen)
        {
            ASSERT_TRUE (static_cast<bool> (pending));
            // pending is cleared as it is called, so a second complete without a new request fails
            // the ASSERT.
            std::exchange (pending, nullptr) (chosen);
        }

        std::vector<Gui::PresetPanel::SaveDialogRequest> requests;
        Gui::PresetPanel::SaveDialogCompletion pending;

    private:
        Gui::PresetPanel::ScopedSaveDialogHandler handler;
    };

    TEST_F (PresetBar, SaveAsksForANameInThePresetFolder)
    {
        SaveDialog dialog;
        openPanel();
        click ("Save");

        ASSERT_EQ (dialog.requests.size(), 1u);
        EXPECT_EQ (dialog.requests[0].title, "Please enter the name of the preset to save");
        EXPECT_EQ (dialog.requests[0].initialLocation, folder());
        EXPECT_EQ (dialog.requests[0].pattern, "*.fxb");

        // Saved as Hall in the sub-folder Live: the name Live/Hall, shown
        // selected under a sub-menu Live.
        folder().getChildFile ("Live").createDirectory();
        // A file chosen without extension in the Live sub-folder is saved as Live/Hall.fxb and
        // named by its path relative to the preset folder.
        dialog.complete (folder().getChildFile ("Live").getChildFile ("Hall"));

        EXPECT_TRUE (folder().getChildFile ("Live").getChildFile ("Hall.fxb").existsAsFile());
        EXPECT_EQ (current(), "Live/Hall");
        EXPECT_EQ (outline (*combo().getRootMenu()), "Live>[Hall=1]; ---; Open Presets Folder...=1000000");
        EXPECT_EQ (combo().getText(), "Hall");
    }

    TEST_F (PresetBar, CancelledSaveChangesNothing)
    {
        SaveDialog dialog;
        openPanel();
        click ("Save");
        // An empty File is the cancelled answer.
        dialog.complete ({});

        EXPECT_TRUE (presets().getAllPresets().isEmpty());
        EXPECT_EQ (current(), "");
    }

    // A dialog still open when the bar goes delivers nothing.
    TEST_F (PresetBar, SaveDialogOutlivingTheBarSavesNothing)
    {
        SaveDialog dialog;
        openPanel();
        click ("Save");
        // The panel is destroyed while its completion is still pending; calling the completion
        // afterwards must save nothing.
        panel.reset();
        dialog.complete (folder().getChildFile ("Late"));

        EXPECT_TRUE (presets().getAllPresets().isEmpty());
    }

    //==============================================================================
    // Without zenity and kdialog, Save asks for the name in a dialog of the
    // bar's own. It shows without holding anything up: the click returns,
    // the message loop runs on, and the dialog answers later.
    class PresetNameDialog : public PresetBar
    {
    protected:
        // Clicks Save and finds the dialog; the click has already returned.
        EditorAlertWindow* openDialog()
        {
            click ("Save");

            bool loopRan = false;
            juce::MessageManager::callAsync ([&loopRan] { loopRan = true; });
            // A message posted after the click must run as well, so the dialog is found only once
            // the loop has kept running past the click, showing the click did not wait for an
            // answer.
            EXPECT_TRUE (TestSupport::pumpUntil ([&loopRan] { return loopRan && alertWindowTitled (Gui::PresetPanel::saveDialogTitle) != nullptr; },
                                                 promptMs));
            return alertWindowTitled (Gui::PresetPanel::saveDialogTitle);
        }

        // Turns the system dialog off for the fixture's lifetime, so Save uses the bar's own
        // dialog.
        Gui::PresetPanel::ScopedSystemSaveDialog noSystemDialog { false };
    };

    TEST_F (PresetNameDialog, OkSavesUnderTheTypedName)
    {
        struct Case
        {
            const char* typed;
            const char* saved;   // "" for nothing saved
        };

        // Surrounding spaces are trimmed, and a trailing .fxb is dropped while other dots stay. A
        // slash makes a sub-folder, and a blank name saves nothing.
        const Case cases[] = {
            { "Hall", "Hall" },
            { "Live/Hall", "Live/Hall" },
            { "Small/Room", "Small/Room" },
            { "v1.2.fxb", "v1.2" },
            { "My.Room", "My.Room" },
            { "  Plate  ", "Plate" },
            { "", "" },
            { "   ", "" },
        };

        openPanel();

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.typed);
            // Cleared for each case, so the check that nothing is current before OK holds.
            presets().currentPresetName = juce::String();
            const auto before = presets().getAllPresets();

            auto* dialog = openDialog();
            ASSERT_NE (dialog, nullptr);
            EXPECT_EQ (dialog->getMessageText(), "");
            auto* field = dialog->getTextEditor ("name");
            ASSERT_NE (field, nullptr);
            EXPECT_EQ (field->getText(), "");
            EXPECT_EQ (current(), "") << "nothing saved before the answer";

            field->setText (c.typed);
            ASSERT_TRUE (pressAlertButton (*dialog, "OK"));

            if (juce::String (c.saved).isEmpty())
            {
                EXPECT_EQ (presets().getAllPresets(), before);
                EXPECT_EQ (current(), "");
                continue;
            }

            EXPECT_TRUE (presets().getPresetFile (c.saved).existsAsFile());
            EXPECT_EQ (current(), c.saved);
            EXPECT_EQ (combo().getText(), juce::String (c.saved).fromLastOccurrenceOf ("/", false, false));
        }

        // IDs follow the sorted names rather than the save order: Hall was saved first and
        // Small/Room third, but the IDs run Hall=1, Live/Hall=2, My.Room=3, Plate=4, Small/Room=5,
        // v1.2=6.
        EXPECT_EQ (outline (*combo().getRootMenu()),
                   "Live>[Hall=2]; Small>[Room=5]; Hall=1; My.Room=3; Plate=4; v1.2=6; ---; Open Presets Folder...=1000000");
        EXPECT_TRUE (errorTitles.isEmpty());
    }

    // Cancel, Escape and the window's close answer nothing; the bar going
    // away takes its dialog with it.
    TEST_F (PresetNameDialog, WithoutOkNothingIsSaved)
    {
        enum class Way { cancel, escape, close, barGone };

        for (const auto way : { Way::cancel, Way::escape, Way::close, Way::barGone })
        {
            SCOPED_TRACE ((int) way);
            openPanel();
            auto* dialog = openDialog();
            ASSERT_NE (dialog, nullptr);
            dialog->getTextEditor ("name")->setText ("Hall");
            // A SafePointer tracks the dialog, so the test can see it deleted whichever way it
            // ends.
            const juce::Component::SafePointer<EditorAlertWindow> alive (dialog);

            switch (way)
            {
                case Way::cancel:  ASSERT_TRUE (pressAlertButton (*dialog, "Cancel")); break;
                case Way::escape:  static_cast<juce::Component*> (dialog)->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)); break;
                case Way::close:   dialog->userTriedToCloseWindow(); break;
                case Way::barGone: panel.reset(); break;
            }

            ASSERT_TRUE (TestSupport::pumpUntil ([&alive] { return alive == nullptr; }, promptMs));
            // Extra pumping catches a save that might arrive after the dialog is gone.
            TestSupport::pumpFor (100);
            EXPECT_TRUE (presets().getAllPresets().isEmpty());
            EXPECT_EQ (current(), "");
            EXPECT_TRUE (alertWindows().empty());
        }
    }

    // A second Save replaces a dialog still open; only the new one answers.
    TEST_F (PresetNameDialog, ASecondSaveReplacesTheOpenDialog)
    {
        openPanel();
        auto* first = openDialog();
        ASSERT_NE (first, nullptr);
        const juce::Component::SafePointer<EditorAlertWindow> firstAlive (first);

        click ("Save");
        // The second Save removes the first dialog; the test waits until it is gone and exactly
        // one alert window remains.
        ASSERT_TRUE (TestSupport::pumpUntil ([&firstAlive] { return firstAlive == nullptr && alertWindows().size() == 1; }, promptMs));

        auto* second = alertWindowTitled (Gui::PresetPanel::saveDialogTitle);
        ASSERT_NE (second, nullptr);
        second->getTextEditor ("name")->setText ("Plate");
        ASSERT_TRUE (pressAlertButton (*second, "OK"));
        EXPECT_EQ (presets().getAllPresets(), juce::StringArray ("Plate"));
    }

    TEST_F (PresetBar, NameOfAChosenFile)
    {
        const auto outside = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("elsewhere");
        // The preset folder's path with Presets upper-cased. It must still count as the preset
        // folder.
        const auto upperCaseFolder = juce::File (folder().getFullPathName().replace ("Presets", "PRESETS"));

        struct Case
        {
            juce::File file;
            juce::String name;
        };

        // A .fxb extension is dropped in any case, and other extensions are kept. A path inside
        // the preset folder keeps its sub-folders. A file outside it, including one in the sibling
        // PresetsOld whose path shares the folder's prefix, is named by its file name alone.
        const Case cases[] = {
            { folder().getChildFile ("Hall"), "Hall" },
            { folder().getChildFile ("Hall.fxb"), "Hall" },
            { folder().getChildFile ("Hall.FXB"), "Hall" },
            { folder().getChildFile ("My.Room"), "My.Room" },
            { folder().getChildFile ("v1.2.fxb"), "v1.2" },
            { folder().getChildFile ("Live/Hall"), "Live/Hall" },
            { folder().getChildFile ("Live/Small/Hall.fxb"), "Live/Small/Hall" },
            { upperCaseFolder.getChildFile ("Live/Hall"), "Live/Hall" },
            { outside.getChildFile ("Outside.fxb"), "Outside" },
            { folder().getSiblingFile ("PresetsOld").getChildFile ("Hall"), "Hall" },
        };

        auto& bar = openPanel();

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.file.getFullPathName());
            EXPECT_EQ (bar.presetNameFromFile (c.file), c.name);
        }
    }

    TEST_F (PresetBar, FileOutsideThePresetFolderIsSavedInIt)
    {
        SaveDialog dialog;
        openPanel();
        click ("Save");
        // The file name is kept, but the file is written into the preset folder.
        dialog.complete (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("Outside"));

        EXPECT_TRUE (folder().getChildFile ("Outside.fxb").existsAsFile());
        EXPECT_EQ (current(), "Outside");
    }

    //==============================================================================
    TEST_F (PresetBar, DeleteRemovesTheCurrentPresetsFile)
    {
        makePresets ({ "A", "Live/Hall" });
        presets().currentPresetName = "Live/Hall";
        openPanel();

        click ("Delete");
        EXPECT_FALSE (folder().getChildFile ("Live/Hall.fxb").exists());
        EXPECT_EQ (current(), "");
        EXPECT_EQ (combo().getText(), "");
        // The menu is read again, so the deleted preset disappears from it.
        EXPECT_EQ (outline (*combo().getRootMenu()), "A=1; ---; Open Presets Folder...=1000000");

        // Nothing current: only the list is read again.
        click ("Delete");
        EXPECT_TRUE (folder().getChildFile ("A.fxb").existsAsFile());
    }

    TEST_F (PresetBar, FolderEntryShowsThePresetFolderAndKeepsTheSelection)
    {
        // Records the URLs the panel asks to open.
        EditorTestSupport::RecordingUrlLauncher launcher;
        makePresets ({ "A" });
        presets().currentPresetName = "A";
        openPanel();

        // Selecting the folder entry opens the folder's URL and then restores A in the combo,
        // leaving current unchanged.
        choose (Gui::PresetPanel::openPresetsFolderItemId);

        ASSERT_EQ (launcher.opened.size(), 1u);
        EXPECT_EQ (launcher.opened[0], juce::URL (folder()).toString (true));
        EXPECT_EQ (combo().getText(), "A");
        EXPECT_EQ (current(), "A");
    }

    //==============================================================================
    // A preset that cannot be loaded is reported once and never shown as
    // the current one, whether it was picked or stepped onto.
    TEST_F (PresetBar, BrokenFileIsReportedAndNotShownAsCurrent)
    {
        makePresets ({ "A", "C" });
        // B.fxb exists, so B appears in the menu between A and C, but its content does not load.
        ASSERT_TRUE (folder().getChildFile ("B.fxb").replaceWithText ("this is no preset"));
        presets().currentPresetName = "A";
        openPanel();
        ASSERT_EQ (outline (*combo().getRootMenu()), "A=1; B=2; C=3; ---; Open Presets Folder...=1000000");

        choose (2);
        EXPECT_EQ (errorTitles, juce::StringArray ("Preset could not be loaded"));
        EXPECT_EQ (current(), "A");
        EXPECT_EQ (combo().getText(), "A");

        // Stepping from A lands on B again rather than skipping to C. This yields a second report,
        // and A stays current.
        click (">");
        EXPECT_EQ (errorTitles.size(), 2);
        EXPECT_EQ (current(), "A");
        EXPECT_EQ (combo().getText(), "A");
    }
} // namespace
