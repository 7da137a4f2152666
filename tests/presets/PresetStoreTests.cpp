/*
 * Exercises the preset manager of a real processor inside the fixture's temporary user folders. A
 * save writes an XML file below the documents folder, listing walks that folder, and names that
 * would reach outside it are refused with a reported error. Each test sets parameters or
 * live-state properties and then calls savePreset, loadPreset, getAllPresets or getPresetFile. It
 * then compares the written text, the files on disk, the collected errors and the current preset
 * name. The last test builds its own processor with an empty documents folder and checks that
 * nothing is listed or written.
 */
#include "tests/presets/PresetTestSupport.h"

#include "plugin/core/CoreIdentifiers.h"

namespace
{
    using namespace PresetTests;

    // Adds helpers that read back what a save wrote and take a snapshot of the whole temporary
    // user tree, so a test can show that no file landed outside the preset folder.
    class PresetStore : public PresetFixture
    {
    protected:
        juce::String savedText (const juce::String& relativePath)
        {
            // The path is relative to the preset folder, so callers pass the name plus its
            // extension, e.g. "Live/Hall.fxb".
            return presetFolder().getChildFile (relativePath).loadFileAsString();
        }

        // Every file below the temporary user folders, relative to them,
        // folders separated by "/" on every system.
        juce::StringArray allUserFiles()
        {
            juce::StringArray files;
            // Starts one level above documents, so a file that an escaping save wrote into a
            // sibling user folder would show up too.
            const auto root = folders.folders().documents.getParentDirectory();

            // A recursive search that returns files only, so empty folders never appear in the
            // snapshot.
            for (const auto& entry : juce::RangedDirectoryIterator (root, true, "*", juce::File::findFiles))
                files.add (entry.getFile().getRelativePathFrom (root).replaceCharacter ('\\', '/'));

            // A fixed, case-sensitive order, so two snapshots compare equal whenever they hold the
            // same paths.
            files.sort (false);
            return files;
        }
    };

    TEST_F (PresetStore, ThePresetFolderIsMadeBelowTheDocuments)
    {
        EXPECT_EQ (presets().presetFolder, presetFolder());
        EXPECT_TRUE (presetFolder().isDirectory());
        // The extension is kept without its dot.
        EXPECT_EQ (presets().fileExtension, juce::String ("fxb"));
        EXPECT_TRUE (presets().getAllPresets().isEmpty());
    }

    TEST_F (PresetStore, ASavedFileHoldsTheSettingsAndNothingOfTheLiveLink)
    {
        // Sets every numbered parameter and the style parameter, but the expected file lists PARAM
        // ids 0 to 7 only, so hlv_style_green must not be written.
        const std::pair<const char*, float> values[] = {
            { "0", 1.0f }, { "1", 100.0f }, { "2", 12.5f }, { "3", 7.75f }, { "4", 255.0f },
            { "5", 64.0f }, { "6", 0.25f }, { "7", 200.25f }, { "hlv_style_green", 0.0f },
        };

        for (const auto& [id, value] : values)
            setParameter (*processor, id, value);

        // The live link, the unit's reports and the instance's own data.
        state().setProperty (ids::DEVICE_IP, "127.0.0.9", nullptr);
        state().setProperty (ids::SERIAL, "HLV-7", nullptr);
        state().setProperty (ids::UDP_JSON_DATA_KNOBS, "[[1,0,0,0,0]]", nullptr);
        // Unlike the three properties above, COMP and ARBITRATION_REASON are expected in the saved
        // root.
        state().setProperty (ids::COMP, 3, nullptr);
        state().setProperty (ids::ARBITRATION_REASON, "Saved device HLV-9 isn't on the network.", nullptr);

        // A MANUAL_OVERRIDE child under parameter 3, whose expected PARAM line has no children, so
        // the save must drop it.
        juce::ValueTree flag (ids::MANUAL_OVERRIDE);
        flag.setProperty (ids::MANUAL_OVERRIDE, true, nullptr);
        state().getChildWithProperty ("id", "3").appendChild (flag, nullptr);

        // Two SERIAL_ARRAY children, each holding one item; neither appears in the expected file.
        for (const auto* serial : { "HLV-1", "HLV-2" })
        {
            juce::ValueTree item (ids::SERIAL_ARRAY_ITEM);
            item.setProperty (ids::SERIAL, serial, nullptr);
            juce::ValueTree serialArray (ids::SERIAL_ARRAY);
            serialArray.appendChild (item, nullptr);
            state().appendChild (serialArray, nullptr);
        }

        // A unit in the device list; the expected file has no DEVICE_IP_LIST element at all.
        juce::ValueTree unit (ids::DEVICE_IP);
        unit.setProperty (ids::DEVICE_IP, "127.0.0.9", nullptr);
        unit.setProperty (ids::SERIAL, "HLV-7", nullptr);
        state().getChildWithName (ids::DEVICE_IP_LIST).appendChild (unit, nullptr);

        // A property and a child that the save does not know are both kept, as the NOTE lines in
        // the expected text show.
        state().setProperty ("NOTE", "kept", nullptr);

        juce::ValueTree extra ("EXTRA_SETTINGS");
        extra.setProperty ("NOTE", "kept", nullptr);
        state().appendChild (extra, nullptr);

        // The slash makes a sub-folder, so the file is Live/Hall.fxb.
        presets().savePreset ("Live/Hall");

        // Compared byte for byte, so the attribute order, the CRLF line ends and the number format
        // all matter; 1.0f is written as "1.0" and 200.25f as "200.25".
        const juce::String expected =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "\r\n"
            "<HLV BRIGHTNESS_SCREEN_LED=\"0.5\" presetName=\"Live/Hall\" COMP=\"3\" ARBITRATION_REASON=\"Saved device HLV-9 isn't on the network.\"\r\n"
            "     NOTE=\"kept\">\r\n"
            "  <PARAM id=\"0\" value=\"1.0\"/>\r\n"
            "  <PARAM id=\"1\" value=\"100.0\"/>\r\n"
            "  <PARAM id=\"2\" value=\"12.5\"/>\r\n"
            "  <PARAM id=\"3\" value=\"7.75\"/>\r\n"
            "  <PARAM id=\"4\" value=\"255.0\"/>\r\n"
            "  <PARAM id=\"5\" value=\"64.0\"/>\r\n"
            "  <PARAM id=\"6\" value=\"0.25\"/>\r\n"
            "  <PARAM id=\"7\" value=\"200.25\"/>\r\n"
            "  <EXTRA_SETTINGS NOTE=\"kept\"/>\r\n"
            "</HLV>\r\n";

        EXPECT_EQ (savedText ("Live/Hall.fxb"), expected);
        EXPECT_TRUE (errors.empty());
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Live/Hall"));
        // The name is also stored on the live root as presetName.
        EXPECT_EQ (state()["presetName"].toString(), juce::String ("Live/Hall"));
        EXPECT_EQ (presets().getAllPresets(), juce::StringArray ("Live/Hall"));

        // Saving leaves the live state as it was.
        EXPECT_EQ (state()[ids::SERIAL].toString(), juce::String ("HLV-7"));
        EXPECT_EQ (state().getChildWithName (ids::DEVICE_IP_LIST).getNumChildren(), 1);
        EXPECT_TRUE (state().getChildWithProperty ("id", "3").getChildWithName (ids::MANUAL_OVERRIDE).isValid());
    }

    TEST_F (PresetStore, SavingUnderAnExistingNameReplacesTheFileWithoutLeftovers)
    {
        setParameter (*processor, "3", 10.0f);
        presets().savePreset ("Hall");
        setParameter (*processor, "3", 20.0f);
        // A second save under the same name must overwrite the file rather than add a copy.
        presets().savePreset ("Hall");

        EXPECT_TRUE (savedText ("Hall.fxb").contains ("<PARAM id=\"3\" value=\"20.0\"/>"));
        // Exactly one entry in the preset folder, counted without recursion, so no temporary or
        // backup file is left beside Hall.fxb.
        EXPECT_EQ (presetFolder().findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(), 1);
        EXPECT_TRUE (errors.empty());
    }

    TEST_F (PresetStore, AnEmptyNameSavesNothing)
    {
        presets().savePreset ("Before");
        // An empty name is ignored without any report, and the current name stays "Before".
        presets().savePreset ({});

        EXPECT_EQ (presets().getAllPresets(), juce::StringArray ("Before"));
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Before"));
        EXPECT_TRUE (errors.empty());
    }

    TEST_F (PresetStore, ListingIsNaturalWithSubFoldersAndAnyCaseOfTheExtension)
    {
        // Mixed-case names with numbers, a folder two deep, names that start with a dot, other
        // extensions and a file with no extension.
        for (const auto* path : { "Preset 10.fxb", "preset 2.fxb", "Preset 1.fxb", "Live/Hall.fxb", "Live/Club.FXB",
                                  "Studio/Vocal/Lead.fxb", ".hidden.fxb", "notes.txt", "Live/readme", ".fxb" })
            writePresetText (path, "x");

        presetFolder().getChildFile ("Empty Folder").createDirectory();

        // Case is ignored and digits compare as numbers, giving "Preset 1", "preset 2", "Preset
        // 10". The .FXB file counts, and ".hidden.fxb" lists as ".hidden". notes.txt, Live/readme,
        // the bare ".fxb" and the empty folder are all dropped.
        const juce::StringArray expected { ".hidden", "Live/Club", "Live/Hall", "Preset 1", "preset 2", "Preset 10",
                                           "Studio/Vocal/Lead" };
        EXPECT_EQ (presets().getAllPresets(), expected);
    }

    TEST_F (PresetStore, AMissingPresetFolderListsNothing)
    {
        // ASSERT, so the listing is only checked once the folder is really gone.
        ASSERT_TRUE (presetFolder().deleteRecursively());
        EXPECT_TRUE (presets().getAllPresets().isEmpty());
    }

    TEST_F (PresetStore, NamesThatWouldLeaveThePresetFolderAreRefused)
    {
        // Snapshot taken before saving; afterwards Before.fxb is the only file that may have been
        // added anywhere in the user folders.
        const auto before = allUserFiles();
        presets().savePreset ("Before");
        errors.clear();

        // Parent steps, absolute and home-relative paths, empty or dot segments, a trailing slash,
        // drive letters and UNC paths, with both kinds of separator.
        for (const auto* name : { "../Escaped", "Live/../../Escaped", "/tmp/Escaped", "~/Escaped", "~Escaped",
                                  "Live//Hall", "Live/./Hall", "Live/", "..", ".", "C:Escaped", "..\\Escaped",
                                  "C:\\Escaped", "\\\\Server\\Share\\Escaped", "Live/C:Escaped", "Live\\D:\\Escaped",
                                  "Live/~/Escaped", "Live/~root/Escaped" })
        {
            // Labels any failure with the name being tried.
            SCOPED_TRACE (name);
            errors.clear();

            presets().savePreset (name);

            // Each refused name gives exactly one report, with the name in quotes in its message.
            // getPresetFile returns a default File for it, and the current name is left untouched.
            ASSERT_EQ (errors.size(), 1u);
            EXPECT_EQ (errors[0].title, Service::PresetManager::saveFailedTitle);
            EXPECT_TRUE (errors[0].message.contains ("\"" + juce::String (name) + "\""));
            EXPECT_EQ (presets().getPresetFile (name), juce::File());
            EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Before"));

            // Loading such a name is as quiet as loading a missing preset.
            errors.clear();
            presets().loadPreset (name);
            EXPECT_TRUE (errors.empty());
        }

        auto expected = before;
        // The one new file, as a path relative to the root that allUserFiles uses.
        expected.add ("documents/Korvane Signalwerk/Halvora/Presets/Before.fxb");
        expected.sort (false);
        EXPECT_EQ (allUserFiles(), expected);
        // Also checks an absolute place outside the temporary tree, which allUserFiles cannot see.
        EXPECT_FALSE (juce::File ("/tmp/Escaped.fxb").exists());
    }

    TEST_F (PresetStore, AFailedSaveIsReportedWithTheFileAndKeepsThePreviousName)
    {
        presets().savePreset ("Before");

        // A plain file where the sub-folder would go.
        writePresetText ("Live", "not a folder");
        // Making the Live folder fails because a file already holds that path; the report names
        // that path and the current name stays "Before".
        presets().savePreset ("Live/Hall");

        ASSERT_EQ (errors.size(), 1u);
        EXPECT_EQ (errors[0].title, juce::String ("Preset could not be saved"));
        EXPECT_TRUE (errors[0].message.contains (presetFolder().getChildFile ("Live").getFullPathName()));
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Before"));

        // A folder where the file would go.
        presetFolder().getChildFile ("Plate.fxb").createDirectory();
        presets().savePreset ("Plate");

        // Reports accumulate, so the second one is at index 1. It names the blocking folder, and
        // neither the manager's name nor the root's presetName has changed.
        ASSERT_EQ (errors.size(), 2u);
        EXPECT_TRUE (errors[1].message.contains (presetFolder().getChildFile ("Plate.fxb").getFullPathName()));
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Before"));
        EXPECT_EQ (state()["presetName"].toString(), juce::String ("Before"));
    }

    TEST_F (PresetStore, NamesDifferingOnlyInCaseFindTheSameFile)
    {
        setParameter (*processor, "3", 10.0f);
        presets().savePreset ("Live/Hall");
        const auto file = presetFolder().getChildFile ("Live/Hall.fxb");
        ASSERT_TRUE (file.existsAsFile());

        // The lookup ignores case in both the folder and the file name.
        EXPECT_EQ (presets().getPresetFile ("live/HALL"), file);

        // Saving under another spelling replaces that file, as on a file
        // system that ignores case.
        setParameter (*processor, "3", 20.0f);
        presets().savePreset ("LIVE/hall");
        // Still one preset, listed under the spelling on disk, while the file now records the new
        // spelling as presetName.
        EXPECT_EQ (presets().getAllPresets(), juce::StringArray ("Live/Hall"));
        EXPECT_TRUE (file.loadFileAsString().contains ("presetName=\"LIVE/hall\""));

        setParameter (*processor, "3", 30.0f);
        // Loading under a third spelling restores 20 over the 30 just set. The current name takes
        // the spelling passed in, not the one on disk.
        presets().loadPreset ("live/hall");
        EXPECT_EQ (valueOf (*processor, "3"), 20.0f);
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("live/hall"));

        // A new preset in an existing folder spelt otherwise goes into it.
        presets().savePreset ("LIVE/Club");
        EXPECT_TRUE (presetFolder().getChildFile ("Live/Club.fxb").existsAsFile());

        // An upper-case extension on disk is found from a lower-case name as well.
        writePresetText ("Plate.FXB", "x");
        EXPECT_EQ (presets().getPresetFile ("plate"), presetFolder().getChildFile ("Plate.FXB"));
        EXPECT_TRUE (errors.empty());
    }

    TEST_F (PresetStore, AnotherBoundUnitForgetsTheCurrentPreset)
    {
        state().setProperty (ids::DEVICE_IP, "127.0.0.9", nullptr);
        // The save sets the current name to "Hall" while an address is bound on the root.
        presets().savePreset ("Hall");

        // The same address again is no change.
        state().setProperty (ids::DEVICE_IP, "127.0.0.9", nullptr);
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Hall"));

        // A unit of the device list is not the bound one.
        juce::ValueTree unit (ids::DEVICE_IP);
        unit.setProperty (ids::DEVICE_IP, "127.0.0.5", nullptr);
        state().getChildWithName (ids::DEVICE_IP_LIST).appendChild (unit, nullptr);
        unit.setProperty (ids::DEVICE_IP, "127.0.0.6", nullptr);
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Hall"));
        // The device-list entry does not get a presetName either.
        EXPECT_FALSE (unit.hasProperty ("presetName"));

        // Clearing the bound address on the root clears both the current name and the root's
        // presetName.
        state().setProperty (ids::DEVICE_IP, juce::String(), nullptr);
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String());
        EXPECT_EQ (state()["presetName"].toString(), juce::String());
    }

    //==============================================================================
    TEST (PresetStoreWithoutDocuments, NothingIsListedOrWrittenAnywhere)
    {
        // Builds its own setup instead of using the fixture, because the documents folder must be
        // emptied before the processor is constructed.
        TestSupport::TemporaryUserFolders folders;
        auto withoutDocuments = folders.folders();
        withoutDocuments.documents = juce::File();
        // The override is declared before the processor, so it stays in place until after the
        // processor is destroyed.
        Platform::ScopedUserFoldersOverride noDocuments (withoutDocuments);

        KSW::PluginProcessor processor;
        auto& presets = *processor.presetManager;
        std::vector<ReportedError> errors;
        presets.onError = [&] (const juce::String& title, const juce::String& message) { errors.push_back ({ title, message }); };

        // With no documents folder, the preset folder is a default File rather than a relative
        // path.
        EXPECT_EQ (presets.presetFolder, juce::File());
        EXPECT_TRUE (presets.getAllPresets().isEmpty());

        presets.savePreset ("Hall");
        ASSERT_EQ (errors.size(), 1u);
        EXPECT_EQ (errors[0].title, Service::PresetManager::saveFailedTitle);
        EXPECT_EQ (presets.currentPresetName.toString(), juce::String());
        // Checks that the save did not fall back to a folder under the working directory.
        EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("Korvane Signalwerk").exists());

        // Cleared by hand because errors is declared after the processor and is destroyed first,
        // while the lambda holds it by reference.
        presets.onError = nullptr;
    }
} // namespace
