/*
 * Checks what a preset load takes from a file and what it leaves alone. PresetLoading drives a
 * processor's preset manager. Settings come from the file, while hlv_style_green, the link
 * properties, the discovery list, override flags and other runtime data stay live. Bad or foreign
 * files are expected to change nothing and to report one error through onError into the fixture's
 * errors list. The legacy-migration path and a replaceable migrate hook are covered too.
 * PresetLoadingWithAUnit runs a simulated unit on loopback and reads its log of knob queries,
 * checking that a load sends only the values that changed.
 */
#include "tests/presets/PresetTestSupport.h"

#include "modules/ksw_broadcast/DeviceList.h"
#include "plugin/presets/PresetState.h"
#include "tests/support/MessagePump.h"
#include "tests/support/SimulatedUnit.h"

#include <unistd.h>

namespace
{
    using namespace PresetTests;

    // Distinct values for the eight numbered controls, so a value that was never loaded cannot
    // match by chance.
    const std::pair<const char*, float> presetValues[] = {
        { "0", 1.0f }, { "1", 100.0f }, { "2", 12.5f }, { "3", 7.75f },
        { "4", 255.0f }, { "5", 64.0f }, { "6", 0.25f }, { "7", 200.25f },
    };

    class PresetLoading : public PresetFixture
    {
    protected:
        void setAll (float value)
        {
            for (const auto& [id, ignored] : presetValues)
                setParameter (*processor, id, value);
        }

        // Gives the link properties values a file might overwrite, so the tests can check that
        // they survive a load.
        void bindLiveLink()
        {
            state().setProperty (ids::DEVICE_IP, "127.0.0.9", nullptr);
            state().setProperty (ids::SERIAL, "HLV-LIVE", nullptr);
            state().setProperty (ids::CONNECTION, true, nullptr);
            state().setProperty (ids::PLUGIN_INIT, true, nullptr);
        }

        // Counts children that hold at least one MANUAL_OVERRIDE child; a PARAM with two flags
        // counts once.
        static int numOverrideFlags (const juce::ValueTree& tree)
        {
            int count = 0;

            for (const auto& child : tree)
                count += child.getChildWithName (ids::MANUAL_OVERRIDE).isValid() ? 1 : 0;

            return count;
        }
    };

    TEST_F (PresetLoading, TheSettingsComeFromTheFileAndTheLiveLinkStays)
    {
        for (const auto& [id, value] : presetValues)
            setParameter (*processor, id, value);

        state().setProperty (ids::COMP, 3, nullptr);
        state().setProperty (ids::BRIGHTNESS_SCREEN_LED, 10.0, nullptr);
        presets().savePreset ("Live/Hall");

        // Everything changes before the load, the look and the link included.
        setAll (50.0f);
        setParameter (*processor, "0", 0.0f);
        setParameter (*processor, "hlv_style_green", 0.0f);
        state().setProperty (ids::COMP, 9, nullptr);
        state().setProperty (ids::BRIGHTNESS_SCREEN_LED, 0.5, nullptr);
        bindLiveLink();

        // An override flag on PARAM "4" must be gone after the load.
        juce::ValueTree flag (ids::MANUAL_OVERRIDE);
        flag.setProperty (ids::MANUAL_OVERRIDE, true, nullptr);
        state().getChildWithProperty ("id", "4").appendChild (flag, nullptr);

        // ValueTree equality compares the shared object, so the later check shows that the load
        // keeps this very list in place rather than a copy.
        const auto discoveryList = state().getChildWithName (ids::DEVICE_IP_LIST);

        presets().loadPreset ("Live/Hall");

        EXPECT_TRUE (errors.empty());

        for (const auto& [id, value] : presetValues)
            EXPECT_EQ (valueOf (*processor, id), value) << id;

        // hlv_style_green was set to 0 after the save and stays 0, so loads do not take it from
        // the file.
        EXPECT_EQ (valueOf (*processor, "hlv_style_green"), 0.0f);
        EXPECT_EQ ((int) state()[ids::COMP], 3);
        EXPECT_EQ ((double) state()[ids::BRIGHTNESS_SCREEN_LED], 10.0);

        EXPECT_EQ (state()[ids::DEVICE_IP].toString(), juce::String ("127.0.0.9"));
        EXPECT_EQ (state()[ids::SERIAL].toString(), juce::String ("HLV-LIVE"));
        EXPECT_TRUE ((bool) state()[ids::CONNECTION]);
        EXPECT_TRUE ((bool) state()[ids::PLUGIN_INIT]);

        EXPECT_EQ (numOverrideFlags (state()), 0);
        EXPECT_EQ (state().getChildWithName (ids::DEVICE_IP_LIST), discoveryList);
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Live/Hall"));
        // The loaded name is stored both in currentPresetName and in the state's presetName
        // property.
        EXPECT_EQ (state()["presetName"].toString(), juce::String ("Live/Hall"));
    }

    TEST_F (PresetLoading, MissingExtraAndUnreadableValuesInAFile)
    {
        setAll (50.0f);

        writePresetText ("Odd.fxb",
                         "<HLV presetName=\"Odd\">"
                         "<PARAM id=\"0\" value=\"1\"/>"
                         "<PARAM id=\"3\"/>"                            // no value: the default
                         "<PARAM id=\"4\" value=\"10\"/><PARAM id=\"4\" value=\"11\"/>"  // the later one wins
                         "<PARAM id=\"5\" value=\"nan\"/>"              // not a number: kept
                         "<PARAM id=\"6\" value=\"-inf\"/>"             // not finite: kept
                         "<PARAM id=\"2\" value=\"1e400\"/>"            // beyond a double: kept
                         "<PARAM id=\"1\" value=\"300\"/>"              // beyond the range: held to it
                         "<PARAM id=\"8\" value=\"9\"/><PARAM value=\"9\"/>"  // no parameter: harmless
                         "</HLV>");                                      // no "7": kept

        presets().loadPreset ("Odd");

        EXPECT_TRUE (errors.empty());
        EXPECT_EQ (valueOf (*processor, "0"), 1.0f);
        EXPECT_EQ (valueOf (*processor, "1"), 255.0f);
        EXPECT_EQ (valueOf (*processor, "2"), 50.0f);
        // A PARAM without a value gives 0 here.
        EXPECT_EQ (valueOf (*processor, "3"), 0.0f);
        EXPECT_EQ (valueOf (*processor, "4"), 11.0f);
        EXPECT_EQ (valueOf (*processor, "5"), 50.0f);
        EXPECT_EQ (valueOf (*processor, "6"), 50.0f);
        EXPECT_EQ (valueOf (*processor, "7"), 50.0f);

        // Every parameter stays bound to a PARAM child of the new state.
        const auto copy = processor->valueTreeState.copyState();
        // Controls the file does not mention still have a PARAM child holding their kept value.
        EXPECT_EQ ((float) copy.getChildWithProperty ("id", "7")["value"], 50.0f);
        EXPECT_EQ ((float) copy.getChildWithProperty ("id", "5")["value"], 50.0f);
    }

    // The file sets every runtime property, duplicate lists, serial and name arrays and override
    // flags. None of these may replace live data; only the value of PARAM "3" is taken.
    TEST_F (PresetLoading, RuntimeDataInAFileIsNeverTaken)
    {
        bindLiveLink();
        const auto liveBefore = processor->valueTreeState.copyState();
        auto liveList = state().getChildWithName (ids::DEVICE_IP_LIST);
        KSW::writeDeviceList (liveList, { { "127.0.0.9", "HLV-LIVE" } });

        writePresetText ("Foreign.fxb",
                         "<HLV DEVICE_IP=\"10.1.1.1\" SERIAL=\"HLV-FILE\" CONNECTION=\"0\" PLUGIN_INIT=\"0\" HTTP_PORT=\"1\""
                         " APPDATA_PATH=\"/elsewhere\" UDP_JSON_DATA_KNOBS=\"x\" presetName=\"Foreign\">"
                         "<PARAM id=\"3\" value=\"42\"><MANUAL_OVERRIDE MANUAL_OVERRIDE=\"1\"/><MANUAL_OVERRIDE MANUAL_OVERRIDE=\"1\"/></PARAM>"
                         "<PARAM id=\"hlv_style_green\" value=\"0\"/>"
                         "<DEVICE_IP_LIST><DEVICE_IP DEVICE_IP=\"10.1.1.2\" SERIAL=\"HLV-X\"/></DEVICE_IP_LIST>"
                         "<DEVICE_IP_LIST/>"
                         "<SERIAL_ARRAY><SERIAL_ARRAY_ITEM SERIAL=\"A\"/></SERIAL_ARRAY>"
                         "<SERIAL_ARRAY><SERIAL_ARRAY_ITEM SERIAL=\"B\"/></SERIAL_ARRAY>"
                         "<DNAME_ARRAY/>"
                         "</HLV>");

        presets().loadPreset ("Foreign");

        ASSERT_TRUE (errors.empty());
        EXPECT_EQ (valueOf (*processor, "3"), 42.0f);
        // The file's 0 for hlv_style_green is ignored.
        EXPECT_EQ (valueOf (*processor, "hlv_style_green"), 1.0f);

        for (const auto& property : Service::getRuntimePropertyIds())
            EXPECT_EQ (state()[property], liveBefore[property]) << property.toString();

        EXPECT_EQ (numOverrideFlags (state()), 0);
        EXPECT_FALSE (state().getChildWithName (ids::SERIAL_ARRAY).isValid());
        EXPECT_FALSE (state().getChildWithName (ids::DNAME_ARRAY).isValid());

        // Counts the lists directly, so the file's two DEVICE_IP_LIST children cannot have been
        // added next to the live one.
        int lists = 0;

        for (const auto& child : state())
            lists += child.hasType (ids::DEVICE_IP_LIST) ? 1 : 0;

        EXPECT_EQ (lists, 1);
        EXPECT_EQ (KSW::readDeviceList (state().getChildWithName (ids::DEVICE_IP_LIST)),
                   (KSW::DeviceList { { "127.0.0.9", "HLV-LIVE" } }));
    }

    //==============================================================================
    struct BadFile
    {
        const char* description;
        std::function<void (const juce::File&)> write;
    };

    // Writes the exact bytes, zeros included, and for empty content leaves an empty file rather
    // than no file. The content is captured by value, so the function outlives the argument.
    std::function<void (const juce::File&)> text (std::string content)
    {
        return [content] (const juce::File& file)
        {
            // replaceWithData removes the file for no data.
            file.deleteFile();
            ASSERT_TRUE (file.create().wasOk());
            juce::FileOutputStream out (file);
            ASSERT_TRUE (out.openedOk());
            out.write (content.data(), content.size());
        };
    }

    std::string repeated (const std::string& piece, int times)
    {
        std::string result;

        for (int i = 0; i < times; ++i)
            result += piece;

        return result;
    }

    // Every bad file must give exactly one error with the fixed title and message, leave the state
    // text unchanged, keep "Good" as the current preset, and leave no migrated copy behind.
    TEST_F (PresetLoading, BadFilesChangeNothingAndAreReported)
    {
        setParameter (*processor, "3", 33.0f);
        presets().savePreset ("Good");
        // The saved text is reused, so "cut in half" starts as a valid preset.
        const auto good = presetFolder().getChildFile ("Good.fxb").loadFileAsString().toStdString();

        // The explicit length of 14 keeps the embedded zero bytes.
        const std::string utf16 ("\xff\xfe<\0H\0L\0V\0/\0>\0", 14);

        const BadFile cases[] = {
            { "empty file", text ("") },
            { "plain text", text ("this is no preset") },
            { "cut in half", text (good.substr (0, good.size() / 2)) },
            { "broken XML", text ("<HLV><PARAM id=\"3\" value=\"5\"></HLV") },
            { "unclosed root", text ("<HLV><PARAM id=\"3\" value=\"5\"/>") },
            { "unquoted attribute", text ("<HLV><PARAM id=3 value=5/></HLV>") },
            { "another root", text ("<Preset><PARAM id=\"3\" value=\"5\"/></Preset>") },
            { "root in lower case", text ("<hlv><PARAM id=\"3\" value=\"5\"/></hlv>") },
            { "deep nesting", text ("<HLV>" + repeated ("<a>", 200000) + "<PARAM id=\"3\" value=\"5\"/>" + repeated ("</a>", 200000) + "</HLV>") },
            { "nesting just too deep", text (repeated ("<HLV>", 33) + repeated ("</HLV>", 33)) },
            { "entity expansion", text ("<?xml version=\"1.0\"?><!DOCTYPE HLV [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                                        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><HLV COMP=\"&c;\"><PARAM id=\"3\" value=\"5\"/></HLV>") },
            { "external entity", text ("<!DOCTYPE HLV SYSTEM \"/etc/passwd\"><HLV COMP=\"&x;\"/>") },
            { "unknown entity", text ("<HLV COMP=\"&nope;\"><PARAM id=\"3\" value=\"5\"/></HLV>") },
            { "UTF-16", text (utf16) },
            { "binary", text (std::string ("\x00\x01\xfe\xff<HLV/>\x00", 11)) },
            { "legacy file without a known knob", text ("<Root><Knob3>0.5</Knob3></Root>") },
            { "larger than any preset", [] (const juce::File& file)
              {
                  // truncate extends the empty file with zeros to 17 * 1024 * 1024 = 17825792
                  // bytes.
                  file.create();
                  ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), 17 * 1024 * 1024), 0);
              } },
        };

        for (const auto& bad : cases)
        {
            SCOPED_TRACE (bad.description);
            // Cleared per case, so the count of 1 belongs to this case alone.
            errors.clear();

            const auto file = presetFolder().getChildFile ("Bad.fxb");
            bad.write (file);
            const auto before = stateText (*processor);

            presets().loadPreset ("Bad");

            ASSERT_EQ (errors.size(), 1u);
            EXPECT_EQ (errors[0].title, juce::String ("Preset could not be loaded"));
            EXPECT_EQ (errors[0].message, juce::String ("\"Bad\" could not be loaded. The file may be corrupted or saved by "
                                                        "an incompatible version of the plugin."));
            EXPECT_EQ (stateText (*processor), before);
            EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Good"));
            EXPECT_FALSE (presetFolder().getChildFile ("Bad (migrated).fxb").exists());
            // Deleting must succeed, showing the file was still there; the next case writes the
            // same name again.
            EXPECT_TRUE (file.deleteFile());
        }
    }

    // A missing file, a folder named like a preset and an empty name report nothing and change
    // nothing.
    TEST_F (PresetLoading, AMissingFileOrAFolderIsPassedOverInSilence)
    {
        presets().savePreset ("Good");
        presetFolder().getChildFile ("Folder.fxb").createDirectory();
        const auto before = stateText (*processor);

        for (const auto* name : { "Missing", "Folder", "" })
            presets().loadPreset (name);

        EXPECT_TRUE (errors.empty());
        EXPECT_EQ (stateText (*processor), before);
    }

    // Knob0 at 0.5 gives "2" 127.5, and Knob1 at 1.7 is clamped to 255 for "4". The lower-case
    // knob4 with text that is no number gives "3" 0. The import also sets "0" to 0 and "1" to 255,
    // and 5 to 7 keep 50.
    TEST_F (PresetLoading, ALegacyPresetIsMigratedSavedOnceAndLoaded)
    {
        setAll (50.0f);
        setParameter (*processor, "0", 1.0f);

        // The stretch sits among bytes that are no text.
        const std::string legacy = std::string ("\x01\x00\x02OLDPRESET\xff", 14)
                                   + "<Root><Knob0>0.5</Knob0><Knob1>1.7</Knob1><knob4>x</knob4></Root>"
                                   + std::string ("\x00\x00", 2);
        const auto legacyFile = writePresetText ("Legacy/Old.fxb", legacy);

        presets().loadPreset ("Legacy/Old");

        ASSERT_TRUE (errors.empty());
        EXPECT_EQ (valueOf (*processor, "2"), 127.5f);
        EXPECT_EQ (valueOf (*processor, "4"), 255.0f);
        EXPECT_EQ (valueOf (*processor, "3"), 0.0f);
        EXPECT_EQ (valueOf (*processor, "0"), 0.0f);
        EXPECT_EQ (valueOf (*processor, "1"), 255.0f);
        EXPECT_EQ (valueOf (*processor, "5"), 50.0f);
        EXPECT_EQ (valueOf (*processor, "6"), 50.0f);
        EXPECT_EQ (valueOf (*processor, "7"), 50.0f);
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Legacy/Old"));

        const auto migratedFile = presetFolder().getChildFile ("Legacy/Old (migrated).fxb");
        const auto migrated = juce::parseXML (migratedFile);
        ASSERT_NE (migrated, nullptr);
        // The migrated copy carries its own name with " (migrated)" added, and no hlv_style_green,
        // device name or discovery list.
        EXPECT_EQ (migrated->getStringAttribute ("presetName"), juce::String ("Legacy/Old (migrated)"));
        EXPECT_EQ (migrated->getChildByAttribute ("id", "2")->getDoubleAttribute ("value"), 127.5);
        EXPECT_EQ (migrated->getChildByAttribute ("id", "hlv_style_green"), nullptr);
        EXPECT_FALSE (migrated->hasAttribute ("DEVICE_NAME"));
        EXPECT_EQ (migrated->getChildByName ("DEVICE_IP_LIST"), nullptr);

        juce::MemoryBlock legacyAfter;
        ASSERT_TRUE (legacyFile.loadFileAsData (legacyAfter));
        // The legacy file itself is left byte for byte as written.
        EXPECT_EQ (legacyAfter, bytesOf (legacy));
        EXPECT_EQ (presets().getAllPresets(), juce::StringArray ({ "Legacy/Old", "Legacy/Old (migrated)" }));

        // The migrated copy loads like any preset; the legacy file migrates afresh.
        presets().loadPreset ("Legacy/Old (migrated)");
        EXPECT_TRUE (errors.empty());
        EXPECT_EQ (valueOf (*processor, "2"), 127.5f);

        // Spoiling the copy and loading the legacy file again must rewrite the copy, so it parses
        // again.
        migratedFile.replaceWithText ("spoilt");
        presets().loadPreset ("Legacy/Old");
        EXPECT_TRUE (errors.empty());
        EXPECT_NE (juce::parseXML (migratedFile), nullptr);
    }

    TEST_F (PresetLoading, AMigrationToAnotherKindIsKeptButNotLoaded)
    {
        // A migration that gives a tree of another type still has its result saved, but the load
        // fails with the standard message and leaves the state as it was.
        presets().migrate = [] (const juce::File&, juce::ValueTree) { return juce::ValueTree ("OTHER"); };
        writePresetText ("Strange.fxb", "<Strange/>");
        const auto before = stateText (*processor);

        presets().loadPreset ("Strange");

        EXPECT_TRUE (presetFolder().getChildFile ("Strange (migrated).fxb").existsAsFile());
        ASSERT_EQ (errors.size(), 1u);
        EXPECT_EQ (errors[0].message, Service::PresetManager::loadFailedMessage ("Strange"));
        EXPECT_EQ (stateText (*processor), before);
    }

    TEST_F (PresetLoading, WithoutAMigrationAForeignFileIsReported)
    {
        // Without a migrate hook a legacy file is reported like any unreadable file, and no copy
        // is written.
        presets().migrate = nullptr;
        writePresetText ("Old.fxb", "<Root><Knob0>0.5</Knob0></Root>");

        presets().loadPreset ("Old");

        ASSERT_EQ (errors.size(), 1u);
        EXPECT_FALSE (presetFolder().getChildFile ("Old (migrated).fxb").exists());

        // Nothing is reported when nobody listens.
        presets().onError = nullptr;
        presets().loadPreset ("Old");
        // With onError cleared the failed load adds nothing, so the count stays at 1.
        EXPECT_EQ (errors.size(), 1u);
    }

    TEST_F (PresetLoading, TheDeviceListFollowsTheDiscoveryModuleAcrossLoads)
    {
        // The list the discovery module created and keeps refilling.
        auto discoveryList = state().getChildWithName (ids::DEVICE_IP_LIST);
        ASSERT_TRUE (discoveryList.isValid());
        KSW::writeDeviceList (discoveryList, { { "10.0.0.2", "HLV-A" } });

        presets().savePreset ("P");

        for (int load = 0; load < 3; ++load)
        {
            SCOPED_TRACE (load);
            presets().loadPreset ("P");

            const KSW::DeviceList found { { "10.0.0." + juce::String (3 + load), "HLV-B" }, { "10.0.0.9", "HLV-C" } };
            KSW::writeDeviceList (discoveryList, found);

            // The state's list must be the discovery module's list after every load, so its writes
            // show through.
            EXPECT_EQ (KSW::readDeviceList (state().getChildWithName (ids::DEVICE_IP_LIST)), found);
        }

        EXPECT_TRUE (errors.empty());
    }

    //==============================================================================
    // The unit hears of a load only what it changed.
    class PresetLoadingWithAUnit : public ::testing::Test
    {
    protected:
        static constexpr int unitHttpPort = 8080;
        static constexpr int arrivalTimeoutMs = 3000;
        static constexpr int settleMs = 300;

        // Starts one simulated unit on loopback with its HTTP port, and stream, announce and
        // discovery off. The processor is pointed at the unit's address with PLUGIN_INIT false.
        void SetUp() override
        {
            TestSupport::SimulatedUnit::Options options;
            options.units.push_back ({ unit, "", unitHttpPort, 50001, "stream=off,announce=off,discovery=off" });
            options.extraArguments = { "--no-broadcast" };
            options.maximumLifetimeSeconds = 120;
            ASSERT_TRUE (sim.start (options)) << sim.error();

            processor = std::make_unique<KSW::PluginProcessor>();
            processor->valueTreeState.state.setProperty (ids::DEVICE_IP, juce::String (unit), nullptr);
            processor->valueTreeState.state.setProperty (ids::PLUGIN_INIT, false, nullptr);
        }

        // The query text of each knob event logged for the unit, in the order the unit got them.
        std::vector<std::string> queries()
        {
            std::vector<std::string> result;

            for (const auto& e : sim.events (TestSupport::eventIs ("knob", unit)))
                result.push_back (e.text ("query"));

            return result;
        }

        // Pumps messages until count queries have arrived, failing after 3000 ms. It then pumps
        // 300 ms more, so an extra query would show in the next check.
        void waitForQueries (std::size_t count)
        {
            ASSERT_TRUE (TestSupport::pumpUntil ([&] { return queries().size() >= count; }, arrivalTimeoutMs));
            TestSupport::pumpFor (settleMs);
        }

        const std::string unit = TestSupport::SimulatedUnit::loopbackAddress (0);
        TestSupport::SimulatedUnit sim;
        TestSupport::TemporaryUserFolders folders;
        // Set for the fixture's lifetime to the unit's HTTP port, and already in place when SetUp
        // creates the processor.
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort) };
        std::unique_ptr<KSW::PluginProcessor> processor;
    };

    // Each change sends "id/value". Preset A holds 3 at 100, 5 at 50 and 6 at 0. After 3 moves to
    // 10 and 6 to 30, loading A must send "3/100/6/0" and leave out 5, whose value did not change.
    TEST_F (PresetLoadingWithAUnit, OnlyTheChangedValuesAreSent)
    {
        auto& presets = *processor->presetManager;

        setParameter (*processor, "3", 100.0f);
        waitForQueries (1);
        setParameter (*processor, "5", 50.0f);
        waitForQueries (2);
        presets.savePreset ("A");

        setParameter (*processor, "3", 10.0f);
        waitForQueries (3);
        setParameter (*processor, "6", 30.0f);
        waitForQueries (4);
        // No wait here: hlv_style_green sends no query and is not changed by the load.
        setParameter (*processor, "hlv_style_green", 0.0f);

        presets.loadPreset ("A");
        waitForQueries (5);

        const std::vector<std::string> expected { "3/100", "5/50", "3/10", "6/30", "3/100/6/0" };
        EXPECT_EQ (queries(), expected);
        EXPECT_EQ (processor->valueTreeState.state[ids::DEVICE_IP].toString(), juce::String (unit));
        EXPECT_EQ (valueOf (*processor, "hlv_style_green"), 0.0f);

        // Loading it again changes nothing and sends nothing.
        presets.loadPreset ("A");
        TestSupport::pumpFor (settleMs);
        EXPECT_EQ (queries().size(), expected.size());
    }
} // namespace
