// End-to-end checks of the built plug-in as hosts see it: the host probe
// loads the real VST3 bundle and VST2 library through JUCE's plug-in hosting
// and reports what it finds. Every case runs for both formats.

#include "tests/tools/HostProbeRunner.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace ToolTests
{
    namespace
    {
        //==============================================================================
        struct FormatCase
        {
            // Used as the test name suffix through formatName and PrintTo.
            const char* name;
            // Returns the artefact to load; plugin() calls it for each test.
            juce::File (*plugin)();
            const char* hostFormatName;      // PluginDescription::pluginFormatName
            const char* hostVersionText;     // VST2 carries the version as a number; hosts add a build digit
            bool hostAddsBypassParameter;    // the VST3 wrapper exports its own after ours
            bool idsAreHashedTexts;          // VST3 ids derive from our text ids; VST2 has indices only
            bool reportsParameterDetails;    // defaults, steps and value texts come across
            // When true, the bus names "Input" and "Output" are checked.
            bool busNamesComeAcross;
            bool carriesWideOutputs;         // the VST2 host allows no more channels than the plug-in opened with
            bool uniqueIdIsPluginCode;       // VST2 hosts key plug-ins by the four-character code
        };

        // Keeps test names and failure output readable.
        void PrintTo (const FormatCase& format, std::ostream* out)
        {
            *out << format.name;
        }

        const FormatCase formatCases[] = {
            { "VST3", builtVst3Bundle,  "VST3", "2.2.1",   true,  true,  true,  true,  true,  false },
            { "VST2", builtVst2Library, "VST",  "2.2.1.0", false, false, false, false, false, true },
        };

        //==============================================================================
        // The nine parameters, in the order hosts must see them.
        struct ExpectedParameter
        {
            // The text id the processor declares; VST3 hosts see its hash (vst3IdFor), VST2 hosts
            // the index.
            const char* id;
            const char* name;
            bool isSwitch;
            // The normalised value a fresh instance holds; only the style switch starts at 1.
            float defaultNormalised;
            bool automatable;
        };

        // Tests index the host's parameter list and their own case arrays by position in this
        // array, so a reorder here must be matched there. The ids are deliberately not in numeric
        // order.
        const ExpectedParameter expectedParameters[] = {
            { "2", "Pre-Delay", false, 0.0f, true },
            { "4", "Density", false, 0.0f, true },
            { "6", "Mix", false, 0.0f, true },
            { "1", "Input", false, 0.0f, true },
            { "3", "Size", false, 0.0f, true },
            { "5", "Decay", false, 0.0f, true },
            { "7", "Brightness", false, 0.0f, true },
            { "0", "Bypass", true, 0.0f, true },
            { "hlv_style_green", "Device Style (Green)", true, 1.0f, false },
        };

        // Nine; the VST3 host list holds one more because of the wrapper's bypass.
        constexpr int numPluginParameters = (int) std::size (expectedParameters);

        // Bound for work the plug-in hands to its message thread.
        const char* const awaitMs = "10000";

        // The VST3 wrapper turns a text id into its 31-bit hash.
        juce::String vst3IdFor (const char* id)
        {
            // hashCode gives a signed int; the unsigned cast and the mask keep the low 31 bits as
            // a non-negative number, written as decimal text to compare with the probe's id
            // string.
            return juce::String (static_cast<juce::uint32> (juce::String (id).hashCode()) & 0x7fffffffu);
        }

        juce::String hostIdFor (const FormatCase& format, int index)
        {
            // i is the position in expectedParameters, which is also the order the host must
            // report.
            return format.idsAreHashedTexts ? vst3IdFor (expectedParameters[index].id) : juce::String (index);
        }

        //==============================================================================
        std::unique_ptr<juce::XmlElement> stateOf (const juce::var& getStateRecord)
        {
            // Null when the "xml" member is missing or not XML; callers assert on that before use.
            return juce::parseXML (getStateRecord["xml"].toString());
        }

        const juce::XmlElement* paramChild (const juce::XmlElement& state, const juce::String& id)
        {
            // Returns the first PARAM child with that id, or null.
            for (auto* child : state.getChildWithTagNameIterator ("PARAM"))
                if (child->getStringAttribute ("id") == id)
                    return child;

            return nullptr;
        }

        // Park as the processor writes it when the host bypasses it.
        bool showsPark (const juce::XmlElement& state)
        {
            // All five must hold. hasAttribute separates a DEVICE_IP written as empty from one
            // never written, and ARBITRATION_REASON must be present even when empty.
            return state.getStringAttribute ("DEVICE_FINDER_SEARCHING") == "0"
                && state.hasAttribute ("DEVICE_IP") && state.getStringAttribute ("DEVICE_IP").isEmpty()
                && state.getStringAttribute ("DEVICE_PORT") == "0"
                && state.getStringAttribute ("CONNECTION") == "0"
                && state.hasAttribute ("ARBITRATION_REASON");
        }

        // Untouched since construction: searching, and no arbitration reason written.
        bool showsConstructionState (const juce::XmlElement& state)
        {
            // Only the search flag and the missing reason are checked, which tells a fresh
            // instance from a parked one.
            return state.getStringAttribute ("DEVICE_FINDER_SEARCHING") == "1"
                && ! state.hasAttribute ("ARBITRATION_REASON");
        }

        //==============================================================================
        class HostProbeTest : public ::testing::TestWithParam<FormatCase>
        {
        protected:
            juce::File plugin() const { return GetParam().plugin(); }

            ProbeRun runProbe (const juce::StringArray& steps, const ProbeRunOptions& options = {}) const
            {
                return runner.run (plugin(), steps, options);
            }

            // Each test gets its own runner, and so its own temporary folders, removed when the
            // test ends.
            HostProbeRunner runner;
        };

        std::string formatName (const ::testing::TestParamInfo<FormatCase>& info)
        {
            // Yields names such as HostSeesTheProductIdentity/VST3.
            return info.param.name;
        }
    } // namespace

    //==============================================================================
    TEST_P (HostProbeTest, HostSeesTheProductIdentity)
    {
        const auto run = runProbe ({ "info" });
        // Asserted first: recordsOf(...).at(0) throws std::out_of_range when no info record was
        // printed.
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto info = run.recordsOf ("info").at (0);
        EXPECT_EQ (info["name"].toString(), "HalvoraV2");
        EXPECT_EQ (info["descriptiveName"].toString(), "HalvoraV2");
        EXPECT_EQ (info["instanceName"].toString(), "HalvoraV2");
        EXPECT_EQ (info["manufacturer"].toString(), "Korvane");
        // VST2 hosts report the version with a fourth digit, so the expected text comes from the
        // format row.
        EXPECT_EQ (info["version"].toString(), GetParam().hostVersionText);
        EXPECT_EQ (info["format"].toString(), GetParam().hostFormatName);
        // Only requires "Reverb" to appear somewhere in the category text.
        EXPECT_TRUE (info["category"].toString().contains ("Reverb")) << info["category"].toString();
        EXPECT_FALSE (static_cast<bool> (info["isInstrument"]));
        EXPECT_FALSE (static_cast<bool> (info["acceptsMidi"]));
        EXPECT_FALSE (static_cast<bool> (info["producesMidi"]));
        EXPECT_TRUE (static_cast<bool> (info["hasEditor"]));
        // The processor has no bypass parameter of its own; either way the
        // host gets one through which it reaches processBlockBypassed.
        EXPECT_EQ (info["bypassParameter"].toString(), "Bypass");
        EXPECT_EQ (static_cast<int> (info["numInputChannels"]), 2);
        EXPECT_EQ (static_cast<int> (info["numOutputChannels"]), 2);

        if (GetParam().uniqueIdIsPluginCode)
        {
            // bigEndianInt reads the four characters as one 32-bit number, the first character in
            // the highest byte.
            EXPECT_EQ (static_cast<int> (info["uniqueId"]), static_cast<int> (juce::ByteOrder::bigEndianInt ("HlvQ")));
        }

        const auto inputs = info["inputBuses"];
        const auto outputs = info["outputBuses"];
        // Exactly one input and one output bus, both stereo and enabled.
        ASSERT_EQ (inputs.size(), 1);
        ASSERT_EQ (outputs.size(), 1);
        EXPECT_EQ (static_cast<int> (inputs[0]["channels"]), 2);
        EXPECT_EQ (static_cast<int> (outputs[0]["channels"]), 2);
        EXPECT_TRUE (static_cast<bool> (inputs[0]["enabled"]));
        EXPECT_TRUE (static_cast<bool> (outputs[0]["enabled"]));

        if (GetParam().busNamesComeAcross)
        {
            EXPECT_EQ (inputs[0]["name"].toString(), "Input");
            EXPECT_EQ (outputs[0]["name"].toString(), "Output");
        }
    }

    TEST_P (HostProbeTest, HostSeesTheNineParametersInOrder)
    {
        const auto run = runProbe ({ "params" });
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto list = run.recordsOf ("params").at (0)["params"];
        const auto& format = GetParam();
        // Nine entries for VST2, ten for VST3, where the wrapper's bypass follows ours.
        ASSERT_EQ (list.size(), numPluginParameters + (format.hostAddsBypassParameter ? 1 : 0)) << run.describe();

        for (int i = 0; i < numPluginParameters; ++i)
        {
            const auto& expected = expectedParameters[i];
            // Reading list[i] relies on the host reporting parameters in expectedParameters order.
            const auto parameter = list[i];
            SCOPED_TRACE (std::string ("parameter ") + expected.name);

            EXPECT_EQ (parameter["name"].toString(), expected.name);
            EXPECT_EQ (parameter["id"].toString(), hostIdFor (format, i));
            EXPECT_EQ (static_cast<bool> (parameter["automatable"]), expected.automatable);
            // None of ours, not even the one named "Bypass", may be flagged as the host's bypass;
            // the wrapper's own is checked after the loop.
            EXPECT_FALSE (static_cast<bool> (parameter["isBypass"]));
            // A fresh instance holds the defaults.
            EXPECT_FLOAT_EQ (static_cast<float> (static_cast<double> (parameter["value"])), expected.defaultNormalised);

            // VST2 stops here because defaults, steps and value texts don't come across.
            if (! format.reportsParameterDetails)
                continue;

            EXPECT_FLOAT_EQ (static_cast<float> (static_cast<double> (parameter["default"])), expected.defaultNormalised);
            // No parameter carries a unit label.
            EXPECT_EQ (parameter["label"].toString(), "");

            if (expected.isSwitch)
            {
                EXPECT_EQ (static_cast<int> (parameter["numSteps"]), 2);
                EXPECT_TRUE (static_cast<bool> (parameter["discrete"]));
                EXPECT_EQ (parameter["textAt0"].toString(), "Off");
                EXPECT_EQ (parameter["textAt1"].toString(), "On");
            }
            else
            {
                // The 0.01 step shows in the two decimals of the texts.
                EXPECT_FALSE (static_cast<bool> (parameter["discrete"]));
                // The texts at normalised 0 and 1 show that the levels span 0 to 255.
                EXPECT_EQ (parameter["textAt0"].toString(), "0.00");
                EXPECT_EQ (parameter["textAt1"].toString(), "255.00");
            }
        }

        if (format.hostAddsBypassParameter)
        {
            // Index nine, just past our parameters.
            const auto wrapperBypass = list[numPluginParameters];
            EXPECT_TRUE (static_cast<bool> (wrapperBypass["isBypass"]));
            EXPECT_EQ (wrapperBypass["name"].toString(), "Bypass");
        }
    }

    TEST_P (HostProbeTest, ParameterValuesFollowTheRangeAndTheStep)
    {
        struct Case
        {
            const char* name;
            const char* normalised;
            double expectedPlain;
        };

        // Off-grid values show the 0.01 snapping; switches snap to off and on.
        const Case cases[] = {
            { "Pre-Delay", "1", 255.0 },
            { "Density", "0.5", 127.5 },
            { "Mix", "0.123456", 31.48 },
            { "Input", "0", 0.0 },
            { "Size", "0.0001", 0.03 },
            { "Decay", "0.999999", 255.0 },
            { "Brightness", "0.25", 63.75 },
            { "Bypass", "0.7", 1.0 },
            { "Device Style (Green)", "0.2", 0.0 },
        };

        // The probe takes one flat argument list: each set-param has a selector and a value, e.g.
        // "set-param", "name=Mix", "0.123456".
        juce::StringArray steps;

        for (const auto& c : cases)
            steps.addArray ({ "set-param", juce::String ("name=") + c.name, c.normalised });

        // pump comes before get-state and params, so both read the values after queued work has
        // had a chance to run.
        steps.addArray ({ "pump", "300", "get-state", "params" });

        const auto run = runProbe (steps);
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto state = stateOf (run.recordsOf ("get-state").at (0));
        ASSERT_NE (state, nullptr);

        // The state stores plain values: 0.123456 × 255 = 31.48128 snaps to 31.48, 0.0001 × 255 =
        // 0.0255 snaps to 0.03, and 0.999999 × 255 = 254.999745 snaps to 255.
        for (int i = 0; i < numPluginParameters; ++i)
        {
            const auto& c = cases[i];
            SCOPED_TRACE (c.name);
            // Guards that cases keeps expectedParameters order, since both are indexed by i.
            ASSERT_STREQ (c.name, expectedParameters[i].name);

            const auto* param = paramChild (*state, expectedParameters[i].id);
            ASSERT_NE (param, nullptr);
            EXPECT_NEAR (param->getDoubleAttribute ("value"), c.expectedPlain, 1.0e-4);
        }

        // The value texts the plug-in gives for what it now holds.
        const auto list = run.recordsOf ("params").at (0)["params"];
        // Indices 0, 2, 7 and 8 are Pre-Delay, Mix, Bypass and the style switch.
        EXPECT_EQ (list[0]["valueText"].toString(), "255.00");
        EXPECT_EQ (list[2]["valueText"].toString(), "31.48");
        EXPECT_EQ (list[7]["valueText"].toString(), "On");
        EXPECT_EQ (list[8]["valueText"].toString(), "Off");
    }

    //==============================================================================
    TEST_P (HostProbeTest, AudioPassesThroughBitExactInEveryLayout)
    {
        struct Layout
        {
            int inputs;
            int outputs;
            bool wide;   // more outputs than the plug-in opened with
        };

        // Stereo comes first and last, so the run ends on stereo again after the odd layouts; 0
        // in, 2 out has no input at all.
        const Layout layouts[] = {
            { 2, 2, false },
            { 1, 1, false },
            { 1, 2, false },
            { 2, 1, false },
            { 2, 6, true },
            { 1, 8, true },
            { 0, 2, false },
            { 2, 2, false },
        };

        juce::StringArray steps;
        size_t numLayouts = 0;

        for (const auto& layout : layouts)
        {
            // VST2 skips the two wide layouts, so there are six layouts there and eight for VST3.
            if (GetParam().carriesWideOutputs || ! layout.wide)
            {
                // Each layout is followed by a process step over these block sizes, 12 blocks in
                // all, as the blocks check below expects.
                steps.addArray ({ "layout", juce::String (layout.inputs), juce::String (layout.outputs),
                                  "process", "1,37,64,512,4096,256", "12" });
                ++numLayouts;
            }
        }

        const auto run = runProbe (steps);
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto layoutRecords = run.recordsOf ("layout");
        const auto audioRecords = run.recordsOf ("process");
        // One layout record and one process record per requested layout, paired below by index.
        ASSERT_EQ (layoutRecords.size(), numLayouts);
        ASSERT_EQ (audioRecords.size(), numLayouts);

        for (size_t i = 0; i < layoutRecords.size(); ++i)
        {
            const auto& layout = layoutRecords[i];
            const auto& audio = audioRecords[i];
            // The layout record echoes the requested counts, which the process record must match.
            const int inputs = layout["requestedInputs"];
            const int outputs = layout["requestedOutputs"];
            SCOPED_TRACE ("layout " + std::to_string (inputs) + " in, " + std::to_string (outputs) + " out");

            EXPECT_TRUE (static_cast<bool> (layout["accepted"])) << run.describe();
            EXPECT_EQ (static_cast<int> (audio["inputs"]), inputs);
            EXPECT_EQ (static_cast<int> (audio["outputs"]), outputs);
            EXPECT_EQ (static_cast<int> (audio["blocks"]), 12);
            // Both flags come from the probe; firstDifference is printed only to locate a failure.
            EXPECT_TRUE (static_cast<bool> (audio["bitExact"])) << audio["firstDifference"].toString();
            EXPECT_TRUE (static_cast<bool> (audio["extraSilent"])) << audio["firstDifference"].toString();
        }
    }

    //==============================================================================
    // A JUCE plug-in on Linux runs its own message thread, so the moment the
    // hand-off lands is not the host's to choose: the probe waits for it,
    // within a bound far above any normal hand-off.
    TEST_P (HostProbeTest, HostBypassParksTheInstanceAndUnbypassIsTakenBack)
    {
        // Steps in order: the fresh state; six bypassed blocks; a wait until the search flag reads
        // 0; the parked state; six normal blocks and a pump; the unbypassed state; then a pattern
        // of 3 bypassed and 3 processed blocks of 128.
        const auto run = runProbe ({ "get-state",
                                     "bypass", "64,512", "6",
                                     "await", "DEVICE_FINDER_SEARCHING=0", awaitMs,
                                     "get-state",
                                     "process", "512,64", "6",
                                     "pump", "300",
                                     "get-state",
                                     "blocks", "3B3P", "128" });
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto states = run.recordsOf ("get-state");
        // One record per get-state step, in the order of the steps.
        ASSERT_EQ (states.size(), 3u);

        const auto fresh = stateOf (states[0]);
        const auto parked = stateOf (states[1]);
        const auto unbypassed = stateOf (states[2]);
        ASSERT_TRUE (fresh && parked && unbypassed);

        EXPECT_TRUE (showsConstructionState (*fresh)) << fresh->toString();

        EXPECT_TRUE (showsPark (*parked)) << parked->toString();
        // The reason is present, as showsPark requires, but empty.
        EXPECT_EQ (parked->getStringAttribute ("ARBITRATION_REASON"), "");

        // Ending the bypass clears the reason again and leaves the released
        // unit released until a connection attempt binds one.
        EXPECT_TRUE (showsPark (*unbypassed)) << unbypassed->toString();
        EXPECT_EQ (unbypassed->getStringAttribute ("ARBITRATION_REASON"), "");

        // Audio passes through unchanged, bypassed or not.
        for (const auto* step : { "bypass", "process", "blocks" })
        {
            for (const auto& audio : run.recordsOf (step))
            {
                SCOPED_TRACE (step);
                EXPECT_TRUE (static_cast<bool> (audio["bitExact"])) << audio["firstDifference"].toString();
                EXPECT_TRUE (static_cast<bool> (audio["extraSilent"])) << audio["firstDifference"].toString();
            }
        }

        // The pattern "3B3P" holds three bypassed blocks.
        EXPECT_EQ (static_cast<int> (run.recordsOf ("blocks").at (0)["bypassedBlocks"]), 3);
    }

    // Whatever edges come before the message thread runs, the latest host
    // state decides; a host that never bypasses leaves the unit link alone.
    TEST_P (HostProbeTest, TheLatestHostBypassStateDecides)
    {
        struct Case
        {
            const char* pattern;
            bool endsParked;
        };

        // Every pattern containing a B also ends on B, so endsParked is true for all but "4P",
        // which never bypasses.
        const Case cases[] = {
            { "4P", false },
            { "1B", true },
            { "2B2P2B", true },
            { "1P1B1P1B", true },
            { "8P1B", true },
        };

        juce::StringArray steps;

        // A park is awaited; its absence can only be shown after a fair wait.
        for (const auto& c : cases)
            steps.addArray ({ "reload", "blocks", c.pattern, "256,32",
                              "await", "DEVICE_FINDER_SEARCHING=0", c.endsParked ? awaitMs : "300",
                              "get-state" });

        const auto run = runProbe (steps);
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto states = run.recordsOf ("get-state");
        // One state per case, matched to the cases by index.
        ASSERT_EQ (states.size(), std::size (cases));

        for (size_t i = 0; i < std::size (cases); ++i)
        {
            SCOPED_TRACE (cases[i].pattern);
            const auto state = stateOf (states[i]);
            ASSERT_NE (state, nullptr);

            const auto parked = showsPark (*state);
            const auto untouched = showsConstructionState (*state);
            EXPECT_EQ (parked, cases[i].endsParked) << state->toString();
            // Parked and untouched must be opposites, each matching the case.
            EXPECT_EQ (untouched, ! cases[i].endsParked) << state->toString();
        }
    }

    //==============================================================================
    TEST_P (HostProbeTest, FreshInstanceStateTreeHasTheConstructionLayout)
    {
        const auto run = runProbe ({ "get-state" });
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto state = stateOf (run.recordsOf ("get-state").at (0));
        ASSERT_NE (state, nullptr);
        // The state tree's root is named HLV.
        EXPECT_EQ (state->getTagName(), "HLV");

        // Attribute names are the state identifiers, compared byte for byte.
        const std::pair<const char*, const char*> rootProperties[] = {
            { "BRIGHTNESS_SCREEN_LED", "0.5" },
            { "DEVICE_NAME", "HLV" },
            { "DEVICE_FINDER_SEARCHING", "1" },
            { "DEVICE_IP", "" },
            { "DEVICE_PORT", "0" },
            { "CONNECTION", "0" },
            { "PLUGIN_INIT", "1" },
            { "MOUSE_DRAG", "0" },
            { "HTTP_PORT", "80" },
        };

        // The attribute must exist, not just read as expected: getStringAttribute returns empty
        // for a missing name, which would pass the DEVICE_IP check.
        for (const auto& [name, value] : rootProperties)
        {
            SCOPED_TRACE (name);
            EXPECT_TRUE (state->hasAttribute (name)) << state->toString();
            EXPECT_EQ (state->getStringAttribute (name), value);
        }

        // The path must lie under the runner's XDG_CONFIG_HOME, which shows the plug-in followed
        // the redirected variable and not the real user's folders.
        const auto expectedFolder = runner.configFolder().getChildFile ("Korvane").getChildFile ("HLV");
        EXPECT_EQ (state->getStringAttribute ("APPDATA_PATH"), expectedFolder.getFullPathName());

        // One PARAM child per parameter (the framework keeps them in id
        // order, not in the parameters' order), each at its default; then
        // the children the network modules add: the (empty) device list and
        // the device finder's marker.
        EXPECT_EQ (state->getNumChildElements(), numPluginParameters + 2) << state->toString();
        EXPECT_NE (state->getChildByName ("DEVICE_IP_LIST"), nullptr);
        EXPECT_NE (state->getChildByName ("DNAME_ARRAY"), nullptr);

        for (const auto& expected : expectedParameters)
        {
            SCOPED_TRACE (expected.name);
            // Matches are counted, so a duplicated PARAM id fails as surely as a missing one.
            int found = 0;

            for (auto* child : state->getChildWithTagNameIterator ("PARAM"))
            {
                if (child->getStringAttribute ("id") != expected.id)
                    continue;

                ++found;
                // Levels start at 0, Bypass off, the style switch on.
                EXPECT_EQ (child->getDoubleAttribute ("value", -1.0), expected.defaultNormalised);
            }

            EXPECT_EQ (found, 1);
        }
    }

    TEST_P (HostProbeTest, HttpPortComesFromTheEnvironmentOfTheHost)
    {
        struct Case
        {
            std::optional<std::string> variable;
            const char* expected;
        };

        // Unset gives the default 80, and 8080 is taken as given; 65536, one past the largest TCP
        // port, falls back to 80.
        const Case cases[] = {
            { std::nullopt, "80" },
            { std::string ("8080"), "8080" },
            { std::string ("65536"), "80" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.variable.value_or ("(unset)"));

            ProbeRunOptions options;
            // nullopt removes the variable, so the unset case holds whatever the environment of
            // the test process has.
            options.environment["KSW_DEVICE_HTTP_PORT"] = c.variable;

            // Each case starts its own probe process with its own environment.
            const auto run = runProbe ({ "get-state" }, options);
            ASSERT_TRUE (run.endedOk()) << run.describe();

            const auto state = stateOf (run.recordsOf ("get-state").at (0));
            ASSERT_NE (state, nullptr);
            EXPECT_EQ (state->getStringAttribute ("HTTP_PORT"), c.expected);
        }
    }

    TEST_P (HostProbeTest, SavedStateRestoresParametersInAFreshProcess)
    {
        // The file sits in the runner's scratch folder, so both runs, sharing this runner, reach
        // it, and it goes away with the runner.
        const auto saved = runner.scratchFolder().getChildFile ("session.bin");

        // Mix at 0.5, Decay at 1, Bypass on and the style switch off, all away from their
        // defaults.
        const auto first = runProbe ({ "set-param", "name=Mix", "0.5",
                                       "set-param", "name=Decay", "1",
                                       "set-param", "name=Bypass", "1",
                                       "set-param", "name=Device Style (Green)", "0",
                                       "pump", "200",
                                       "save-state", saved.getFullPathName() });
        ASSERT_TRUE (first.endedOk()) << first.describe();
        ASSERT_TRUE (saved.existsAsFile());

        // A second process, so the values can only come from the saved file.
        const auto second = runProbe ({ "set-state", saved.getFullPathName(),
                                        "pump", "300",
                                        "get-state",
                                        "params" });
        ASSERT_TRUE (second.endedOk()) << second.describe();

        const auto state = stateOf (second.recordsOf ("get-state").at (0));
        ASSERT_NE (state, nullptr);

        // Plain values: Mix 0.5 × 255 = 127.5, Decay 1 × 255 = 255, Bypass 1, style 0; the
        // untouched levels stay at 0.
        const std::pair<const char*, double> restored[] = {
            { "2", 0.0 }, { "4", 0.0 }, { "6", 127.5 }, { "1", 0.0 }, { "3", 0.0 },
            { "5", 255.0 }, { "7", 0.0 }, { "0", 1.0 }, { "hlv_style_green", 0.0 },
        };

        for (const auto& [id, value] : restored)
        {
            SCOPED_TRACE (id);
            const auto* param = paramChild (*state, id);
            ASSERT_NE (param, nullptr);
            EXPECT_NEAR (param->getDoubleAttribute ("value"), value, 1.0e-4);
        }

        // A restore sets parameters only; the unit link starts as at construction.
        EXPECT_TRUE (showsConstructionState (*state)) << state->toString();
        EXPECT_EQ (state->getStringAttribute ("PLUGIN_INIT"), "1");

        const auto list = second.recordsOf ("params").at (0)["params"];
        // Index 2 is Mix and index 5 is Decay.
        EXPECT_EQ (list[2]["valueText"].toString(), "127.50");
        EXPECT_EQ (list[5]["valueText"].toString(), "255.00");
    }

    // A state written by hand, handed over the way the format carries it: the
    // parameters come back only under the state tree's own root.
    TEST_P (HostProbeTest, RestoredXmlReachesTheParametersOnlyUnderTheStateRoot)
    {
        struct Case
        {
            const char* rootTag;
            bool applied;
        };

        // The root tag is matched ignoring case: HLV and hlv apply, while Root does not.
        const Case cases[] = { { "HLV", true }, { "hlv", true }, { "Root", false } };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.rootTag);

            const auto file = runner.scratchFolder().getChildFile (juce::String (c.rootTag) + ".xml");
            // Mix at 200, Bypass on and the style switch off, all different from the defaults.
            ASSERT_TRUE (file.replaceWithText (juce::String ("<") + c.rootTag + ">"
                                               + "<PARAM id=\"6\" value=\"200.0\"/>"
                                               + "<PARAM id=\"0\" value=\"1.0\"/>"
                                               + "<PARAM id=\"hlv_style_green\" value=\"0.0\"/>"
                                               + "</" + c.rootTag + ">"));

            const auto run = runProbe ({ "set-state-xml", file.getFullPathName(), "pump", "200", "get-state" });
            ASSERT_TRUE (run.endedOk()) << run.describe();

            const auto state = stateOf (run.recordsOf ("get-state").at (0));
            ASSERT_NE (state, nullptr);

            // When the file is not applied, the defaults remain: Mix 0, Bypass 0, style 1.
            // Pre-Delay ("2") is not in the file and stays at 0 in every case.
            const std::pair<const char*, double> expected[] = {
                { "6", c.applied ? 200.0 : 0.0 },
                { "0", c.applied ? 1.0 : 0.0 },
                { "hlv_style_green", c.applied ? 0.0 : 1.0 },
                { "2", 0.0 },
            };

            for (const auto& [id, value] : expected)
            {
                SCOPED_TRACE (id);
                const auto* param = paramChild (*state, id);
                ASSERT_NE (param, nullptr);
                EXPECT_NEAR (param->getDoubleAttribute ("value"), value, 1.0e-4);
            }
        }
    }

    //==============================================================================
    TEST_P (HostProbeTest, EditorOpensAndClosesBeforeThePlugin)
    {
        // Skipped, not failed, where no window can open.
        if (const auto problem = runner.displayProblem(); ! problem.empty())
            GTEST_SKIP() << problem;

        ProbeRunOptions options;
        options.needsDisplay = true;

        // Opened twice, as a user closing and reopening the window does.
        const auto run = runProbe ({ "editor", "700", "editor", "300", "process", "512", "4" }, options);
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto editors = run.recordsOf ("editor");
        ASSERT_EQ (editors.size(), 2u);

        for (const auto& editor : editors)
        {
            EXPECT_TRUE (static_cast<bool> (editor["created"]));
            EXPECT_TRUE (static_cast<bool> (editor["showing"]));
            // No settings file yet: the editor opens at its design size.
            EXPECT_EQ (static_cast<int> (editor["width"]), 1140);
            EXPECT_EQ (static_cast<int> (editor["height"]), 246);
            EXPECT_TRUE (static_cast<bool> (editor["deleted"]));
            // Checked for both openings, so the second one must also leave no active editor
            // behind.
            EXPECT_FALSE (static_cast<bool> (editor["activeEditorAfterDelete"]));
        }

        EXPECT_TRUE (static_cast<bool> (run.recordsOf ("process").at (0)["bitExact"]));
    }

    //==============================================================================
    // The probe must fail loudly, or a broken artefact would read as a pass.
    TEST_P (HostProbeTest, ProbeFailsOnAFileWithoutThePlugin)
    {
        // Same extension as the real artefact, so the probe tries to load it as that format; the
        // contents are plain text.
        const auto notAPlugin = runner.scratchFolder().getChildFile ("empty" + plugin().getFileExtension());
        ASSERT_TRUE (notAPlugin.replaceWithText ("not a plug-in"));

        // Calls the runner directly to pass this file instead of the built plug-in.
        const auto run = runner.run (notAPlugin, { "info" });
        EXPECT_FALSE (run.endedOk());
        EXPECT_NE (run.child.exitCode, 0);
        EXPECT_TRUE (run.recordsOf ("info").empty());
        // Exactly one load record, carrying an error, and no info record show that the failure
        // happened at load.
        ASSERT_EQ (run.recordsOf ("load").size(), 1u) << run.describe();
        EXPECT_TRUE (run.recordsOf ("load")[0].hasProperty ("error"));
    }

    // Each TEST_P runs once per formatCases row, with VST3 or VST2 appended to its name.
    INSTANTIATE_TEST_SUITE_P (BuiltPlugin, HostProbeTest, ::testing::ValuesIn (formatCases), formatName);
} // namespace ToolTests
