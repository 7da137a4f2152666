/*
 * Runs the built preset tool as a child process with a fresh temporary HOME, passing a sequence of
 * steps as arguments. Output lines that start with "{" are parsed as JSON records, and recordsOf
 * picks them out by their "step" field. A later run in the same test reads what an earlier run
 * saved, so the home folder lasts for the whole test and is removed when the fixture is destroyed.
 */
#include <gtest/gtest.h>

#include "plugin/presets/PresetManager.h"
#include "tests/tools/ChildProcessRun.h"

#include <juce_core/juce_core.h>

namespace
{
    constexpr int toolTimeoutMs = 60000;

    struct ToolRun
    {
        ToolTests::ChildOutcome child;
        std::vector<juce::var> records;

        // Copies of the matching records, in output order. The vector is empty when none match, so
        // a caller's at (0) throws instead of reading a missing record.
        std::vector<juce::var> recordsOf (const juce::String& step) const
        {
            std::vector<juce::var> found;

            for (const auto& record : records)
                if (record["step"].toString() == step)
                    found.push_back (record);

            return found;
        }

        std::string describe() const
        {
            return "exit " + std::to_string (child.exitCode) + "\n" + child.standardOutput + child.standardError + child.failure;
        }
    };

    // The built preset tool, run with a home folder of its own.
    class PresetTool : public ::testing::Test
    {
    protected:
        // The home path is only a unique temporary name, so each test creates the folder itself.
        // This removes whatever tree the runs left.
        ~PresetTool() override { home.deleteRecursively(); }

        ToolRun run (const std::vector<std::string>& steps)
        {
            std::vector<std::string> arguments { HALVORA_PRESET_TOOL_PATH };
            arguments.insert (arguments.end(), steps.begin(), steps.end());

            // The child sees only HOME and the variables forwarded below, so preset and settings
            // paths resolve under the temporary home. Sanitizer options are forwarded so
            // instrumented builds keep their settings.
            std::vector<std::string> environment { "HOME=" + home.getFullPathName().toStdString() };

            for (const auto* name : { "PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS" })
                if (const char* value = std::getenv (name))
                    environment.push_back (std::string (name) + "=" + value);

            ToolRun result;
            result.child = ToolTests::runChildProcess (arguments, environment, toolTimeoutMs);

            // Other output lines are ignored. A "{" line that fails to parse still adds a void
            // var.
            for (const auto& line : juce::StringArray::fromLines (result.child.standardOutput))
                if (line.startsWith ("{"))
                    result.records.push_back (juce::JSON::parse (line));

            return result;
        }

        juce::File presetFolder() const
        {
            return home.getChildFile ("Documents/Korvane Signalwerk/Halvora/Presets");
        }

        const juce::File home { juce::File::createTempFile ("halvora-tool-home") };
    };

    TEST_F (PresetTool, SavesListsAndLoadsOnRealFilesAcrossRuns)
    {
        ASSERT_TRUE (home.createDirectory());

        // Live/Hall is saved while parameter 3 is 100. The later "set 3 1" only affects the
        // numbered presets saved after it.
        const auto first = run ({ "set", "3", "100", "set", "6", "12.5", "set", "hlv_style_green", "0", "prop", "COMP", "3",
                                  "prop", "SERIAL", "HLV-7", "save", "Live/Hall",
                                  "set", "3", "1", "save", "Preset 10", "save", "preset 2", "save", "Preset 1", "list" });
        ASSERT_EQ (first.child.exitCode, 0) << first.describe();

        const auto list = first.recordsOf ("list").at (0)["presets"];
        ASSERT_TRUE (list.isArray());
        // The expected order takes numbers by value and ignores case: Preset 1, preset 2, Preset
        // 10.
        EXPECT_EQ (juce::JSON::toString (list, true), juce::String ("[\"Live/Hall\", \"Preset 1\", \"preset 2\", \"Preset 10\"]"));

        const auto hall = presetFolder().getChildFile ("Live/Hall.fxb").loadFileAsString();
        // COMP is kept as a root attribute, and the file uses CRLF line ends. SERIAL and
        // hlv_style_green must not be written at all.
        EXPECT_TRUE (hall.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<HLV BRIGHTNESS_SCREEN_LED=\"0.5\" COMP=\"3\" presetName=\"Live/Hall\">\r\n"));
        EXPECT_TRUE (hall.contains ("  <PARAM id=\"3\" value=\"100.0\"/>\r\n"));
        EXPECT_FALSE (hall.contains ("hlv_style_green"));
        EXPECT_FALSE (hall.contains ("SERIAL"));

        // A new process, another unit bound: the settings come back, the link stays.
        const auto second = run ({ "prop", "DEVICE_IP", "127.0.0.9", "load", "live/hall", "params", "dump" });
        ASSERT_EQ (second.child.exitCode, 0) << second.describe();

        const auto values = second.recordsOf ("params").at (0)["values"];
        EXPECT_EQ ((double) values["3"], 100.0);
        EXPECT_EQ ((double) values["6"], 12.5);
        // It comes back as 1.0, not the 0 set before saving, because the file never held it.
        EXPECT_EQ ((double) values["hlv_style_green"], 1.0);

        const auto dumped = juce::parseXML (second.recordsOf ("dump").at (0)["xml"].toString());
        ASSERT_NE (dumped, nullptr);
        EXPECT_EQ (dumped->getStringAttribute ("DEVICE_IP"), juce::String ("127.0.0.9"));
        EXPECT_FALSE (dumped->hasAttribute ("SERIAL"));
        EXPECT_EQ (dumped->getStringAttribute ("COMP"), juce::String ("3"));
        // The loaded name is the one given to load, with its case, although the file on disk is
        // Live/Hall.fxb.
        EXPECT_EQ (dumped->getStringAttribute ("presetName"), juce::String ("live/hall"));
    }

    TEST_F (PresetTool, AReportedFailureFailsTheRun)
    {
        ASSERT_TRUE (presetFolder().createDirectory());
        ASSERT_TRUE (presetFolder().getChildFile ("Bad.fxb").replaceWithText ("no preset"));

        // A preset that does not exist is not a reported failure.
        const auto quiet = run ({ "load", "Missing" });
        EXPECT_EQ (quiet.child.exitCode, 0) << quiet.describe();

        // Bad.fxb is not a preset, and "../Out" points out of the preset folder. Each failure
        // gives one "error" record, and the run exits 1.
        const auto failed = run ({ "load", "Bad", "save", "../Out" });
        EXPECT_EQ (failed.child.exitCode, 1) << failed.describe();

        const auto errors = failed.recordsOf ("error");
        ASSERT_EQ (errors.size(), 2u) << failed.describe();
        EXPECT_EQ (errors[0]["title"].toString(), Service::PresetManager::loadFailedTitle);
        EXPECT_EQ (errors[0]["message"].toString(), Service::PresetManager::loadFailedMessage ("Bad"));
        EXPECT_EQ (errors[1]["title"].toString(), Service::PresetManager::saveFailedTitle);
        EXPECT_FALSE ((bool) failed.recordsOf ("end").at (0)["ok"]);
        EXPECT_FALSE (home.getChildFile ("Documents/Korvane Signalwerk/Halvora/Out.fxb").exists());
    }

    TEST_F (PresetTool, SavedStateAndDeviceSettingsAcrossRuns)
    {
        ASSERT_TRUE (home.createDirectory());
        const auto block = home.getChildFile ("session.bin").getFullPathName().toStdString();

        // state-out writes the session block to a file under the temporary home, and the next run
        // reads it back with state-in.
        const auto saving = run ({ "set", "3", "42", "prop", "SERIAL", "HLV-7", "add-unit", "10.0.0.2", "HLV-7", "state-out", block });
        ASSERT_EQ (saving.child.exitCode, 0) << saving.describe();
        EXPECT_EQ (home.getChildFile (".config/Korvane/HLV/device_settings.xml").loadFileAsString(),
                   juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n"
                                 "<KSWState DEVICE_IP=\"\" SERIAL=\"HLV-7\">\r\n"
                                 "  <DEVICE_IP_LIST>\r\n"
                                 "    <DEVICE_IP DEVICE_IP=\"10.0.0.2\" SERIAL=\"HLV-7\"/>\r\n"
                                 "  </DEVICE_IP_LIST>\r\n"
                                 "</KSWState>\r\n"));

        const auto restoring = run ({ "state-in", block, "params" });
        ASSERT_EQ (restoring.child.exitCode, 0) << restoring.describe();

        const auto restored = restoring.recordsOf ("state-in").at (0);
        // The restored block carries the serial from the earlier process and its value 42 for
        // parameter 3.
        EXPECT_TRUE ((bool) restored["stateReady"]);
        EXPECT_EQ (restored["savedSerial"].toString(), juce::String ("HLV-7"));
        EXPECT_EQ ((double) restoring.recordsOf ("params").at (0)["values"]["3"], 42.0);
    }

    TEST_F (PresetTool, ABadCommandLineRunsNothing)
    {
        // An empty command line, an unknown step, a step without its argument and a step with an
        // unusable argument each exit 64 before any step runs, so no "end" record appears.
        for (const auto& steps : std::vector<std::vector<std::string>> { {}, { "bogus" }, { "save" }, { "pump", "soon" } })
        {
            const auto result = run (steps);
            EXPECT_EQ (result.child.exitCode, 64) << result.describe();
            EXPECT_TRUE (result.recordsOf ("end").empty());
        }
    }
} // namespace
