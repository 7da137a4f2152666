/*
 * Replays preset files and saved plugin states kept as fixtures, and checks that each loads into a
 * fresh processor with the expected control values. Every replay starts from known values: "0" at
 * 0, the other seven numbered controls at 50, and hlv_style_green at 1. expectValues fills in
 * these start values for any control a case does not name, so a load that changes an unnamed
 * control fails the check. Presets are loaded through the preset manager and sessions through
 * setStateInformation. One last test compares the bytes of the device settings file written by
 * getStateInformation against a fixture.
 */
#include "tests/presets/PresetTestSupport.h"

#include "modules/ksw_broadcast/DeviceList.h"

#include <map>

namespace
{
    using namespace PresetTests;
    using Values = std::map<juce::String, float>;

    // Controls not named keep the value every replay starts from.
    constexpr float startValue = 50.0f;

    // Adds the start value for each control the caller did not name and keeps the named ones. For
    // example, {"3": 42} gives "0" 0, "3" 42, the other numbered controls 50, and hlv_style_green
    // 1.
    Values withStartValues (Values named)
    {
        for (const auto* id : { "0", "1", "2", "3", "4", "5", "6", "7" })
            if (named.find (id) == named.end())
                named[id] = juce::String (id) == "0" ? 0.0f : startValue;

        if (named.find ("hlv_style_green") == named.end())
            named["hlv_style_green"] = 1.0f;

        return named;
    }

    void setStartValues (KSW::PluginProcessor& processor)
    {
        for (const auto& [id, value] : withStartValues ({}))
            setParameter (processor, id, value);
    }

    // Checks every control, not only the named ones, against the filled-in map.
    void expectValues (KSW::PluginProcessor& processor, const Values& expected)
    {
        for (const auto& [id, value] : withStartValues (expected))
            EXPECT_FLOAT_EQ (valueOf (processor, id), value) << id;
    }

    //==============================================================================
    // Presets users already have: each loads into a fresh instance.
    class GoldenPresets : public PresetFixture
    {
    protected:
        void SetUp() override
        {
            // Copies the fixture presets into the preset folder first, so loads read real files,
            // and only then resets the controls.
            ASSERT_TRUE (fixturesFolder().getChildFile ("presets").copyDirectoryTo (presetFolder()));
            setStartValues (*processor);
        }
    };

    TEST_F (GoldenPresets, EveryFixtureIsListed)
    {
        // Presets in subfolders are listed as "Folder/Name", in this order.
        const juce::StringArray expected { "Hall", "Legacy/Plate", "Live/Club", "Studio/Vocal Lead" };
        EXPECT_EQ (presets().getAllPresets(), expected);
    }

    TEST_F (GoldenPresets, SavedByThisVersion)
    {
        presets().loadPreset ("Live/Club");

        EXPECT_TRUE (errors.empty());
        expectValues (*processor, { { "0", 1.0f }, { "1", 100.0f }, { "2", 12.5f }, { "3", 7.75f },
                                    { "4", 255.0f }, { "5", 64.0f }, { "6", 0.25f }, { "7", 200.25f } });
        // Non-control properties such as COMP come from the file too.
        EXPECT_EQ (state()[ids::COMP].toString(), juce::String ("3"));
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Live/Club"));
    }

    TEST_F (GoldenPresets, SavedByThisVersionWithWrappedAttributes)
    {
        presets().loadPreset ("Studio/Vocal Lead");

        EXPECT_TRUE (errors.empty());
        expectValues (*processor, { { "0", 0.0f }, { "1", 255.0f }, { "2", 40.0f }, { "3", 80.5f },
                                    { "4", 120.0f }, { "5", 160.0f }, { "6", 200.0f }, { "7", 240.0f } });
        EXPECT_EQ ((double) state()[ids::BRIGHTNESS_SCREEN_LED], 10.0);
        EXPECT_TRUE (state()["ARBITRATION_REASON"].toString().startsWith ("Saved device 1234567890 isn't"));
    }

    TEST_F (GoldenPresets, EditedByHand)
    {
        state().setProperty (ids::DEVICE_IP, "127.0.0.9", nullptr);
        // DEVICE_IP is set before the load and must still hold afterwards, so the file cannot
        // replace it.
        presets().loadPreset ("Hall");

        EXPECT_TRUE (errors.empty());
        expectValues (*processor, { { "0", 0.0f }, { "1", 200.0f }, { "2", 33.33f }, { "3", 128.0f },
                                    { "4", 64.5f }, { "5", 250.0f }, { "6", 99.99f } });
        EXPECT_EQ ((double) state()[ids::BRIGHTNESS_SCREEN_LED], 0.75);
        EXPECT_EQ (state()[ids::DEVICE_IP].toString(), juce::String ("127.0.0.9"));
        EXPECT_FALSE (state().hasProperty (ids::SERIAL));
        // The expected text has a plain ampersand, so the entity in the hand-edited file is
        // decoded on load.
        EXPECT_EQ (state().getChildWithName ("NOTES")["text"].toString(), juce::String ("Big hall & long tail"));
    }

    TEST_F (GoldenPresets, OfTheOlderProduct)
    {
        presets().loadPreset ("Legacy/Plate");

        EXPECT_TRUE (errors.empty());
        // Legacy knobs are scaled by 255: 0.25 gives 63.75, 0.5 gives 127.5 and 0.75 gives 191.25.
        // Loading also writes a migrated copy next to the original.
        expectValues (*processor, { { "0", 0.0f }, { "1", 255.0f }, { "2", 63.75f }, { "4", 127.5f },
                                    { "6", 191.25f }, { "3", 255.0f }, { "5", 0.0f } });
        EXPECT_EQ (presets().currentPresetName.toString(), juce::String ("Legacy/Plate"));
        EXPECT_TRUE (presetFolder().getChildFile ("Legacy/Plate (migrated).fxb").existsAsFile());
    }

    //==============================================================================
    // Projects users already have: each restores into a fresh instance.
    class GoldenSessions : public PresetFixture
    {
    protected:
        // Resets the controls before restoring, so controls the blob leaves out show as start
        // values.
        void restore (const juce::String& fixture)
        {
            juce::MemoryBlock block;
            ASSERT_TRUE (fixturesFolder().getChildFile ("sessions").getChildFile (fixture).loadFileAsData (block));
            setStartValues (*processor);
            processor->setStateInformation (block.getData(), (int) block.getSize());
        }
    };

    // A fresh-instance blob sets all eight numbered controls to 0, leaves hlv_style_green at its
    // start value, and marks the state ready with no restore pending and no saved serial.
    TEST_F (GoldenSessions, AFreshInstance)
    {
        restore ("fresh.bin");

        expectValues (*processor, { { "0", 0.0f }, { "1", 0.0f }, { "2", 0.0f }, { "3", 0.0f }, { "4", 0.0f },
                                    { "5", 0.0f }, { "6", 0.0f }, { "7", 0.0f } });
        EXPECT_TRUE (processor->isStateReady());
        EXPECT_FALSE (processor->isRestorePending());
        EXPECT_EQ (processor->getSavedSerial(), juce::String());
        EXPECT_TRUE ((bool) state()[ids::PLUGIN_INIT]);
    }

    // The saved serial is taken, and a restore is left pending with PLUGIN_INIT false. The link
    // properties, discovery list and serial array stay as they were before the restore.
    TEST_F (GoldenSessions, BoundToAUnitOnTheOriginalPlatform)
    {
        const auto before = processor->valueTreeState.copyState();
        restore ("bound-unit.bin");

        expectValues (*processor, { { "0", 1.0f }, { "1", 100.0f }, { "2", 12.5f }, { "3", 7.75f }, { "4", 255.0f },
                                    { "5", 64.0f }, { "6", 0.25f }, { "7", 200.25f }, { "hlv_style_green", 0.0f } });
        EXPECT_EQ (processor->getSavedSerial(), juce::String ("1234567890"));
        EXPECT_TRUE (processor->isRestorePending());
        EXPECT_TRUE (processor->isStateReady());
        EXPECT_FALSE ((bool) state()[ids::PLUGIN_INIT]);

        // Only the values and the serial are taken: the link starts as it was.
        for (const auto& property : { ids::DEVICE_IP, ids::DEVICE_PORT, ids::CONNECTION, ids::SERIAL, ids::APPDATA_PATH, ids::COMP })
            EXPECT_EQ (state()[property].toString(), before[property].toString()) << property.toString();

        EXPECT_TRUE (KSW::readDeviceList (state().getChildWithName (ids::DEVICE_IP_LIST)).empty());
        EXPECT_FALSE (state().getChildWithName (ids::SERIAL_ARRAY).isValid());
    }

    TEST_F (GoldenSessions, WrittenByHand)
    {
        restore ("hand-written.bin");

        // "param" in lower case counts, a value that is no number is skipped,
        // a PARAM without "value" gives the lowest value, other elements and
        // unknown ids are passed over.
        expectValues (*processor, { { "3", 42.0f }, { "5", 255.0f }, { "2", 0.0f } });
        EXPECT_TRUE (processor->isStateReady());
        EXPECT_FALSE (processor->isRestorePending());
        EXPECT_TRUE ((bool) state()[ids::PLUGIN_INIT]);
    }

    //==============================================================================
    TEST_F (PresetFixture, TheDeviceSettingsFileKeepsItsLayout)
    {
        setParameter (*processor, "3", 42.0f);
        state().setProperty (ids::DEVICE_IP, "10.0.0.2", nullptr);
        state().setProperty (ids::SERIAL, "HLV-2002", nullptr);
        auto list = state().getChildWithName (ids::DEVICE_IP_LIST);
        KSW::writeDeviceList (list, { { "10.0.0.2", "HLV-2002" }, { "10.0.0.3", "HLV-2003" } });

        juce::MemoryBlock block;
        // The block is not inspected; the call is made for the file it writes.
        processor->getStateInformation (block);

        juce::MemoryBlock written, expected;
        ASSERT_TRUE (folders.folders().roamingAppData.getChildFile ("Korvane/HLV/device_settings.xml").loadFileAsData (written));
        ASSERT_TRUE (fixturesFolder().getChildFile ("device_settings/two-units.xml").loadFileAsData (expected));
        EXPECT_EQ (written, expected);
    }
} // namespace
