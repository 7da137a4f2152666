// What the strictest plug-in validators do to a plug-in, done to the built
// VST3 bundle and VST2 library through the host probe: many instances one
// after another, every sample rate and block size, parameters changed from
// two threads while audio runs, the editor opened while audio runs, state
// carried into a fresh instance, audio before prepare and after release,
// and no heap or lock in our code on the audio thread.

#include "tests/tools/AudioThreadStacks.h"
#include "tests/tools/HostProbeRunner.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <ostream>
#include <string>
#include <vector>

namespace ToolTests
{
    namespace
    {
        struct FormatCase
        {
            const char* name;
            juce::File (*plugin)();
            int hostParameters;   // what the host lists: the VST3 wrapper adds its bypass
        };

        void PrintTo (const FormatCase& format, std::ostream* out)
        {
            *out << format.name;
        }

        const FormatCase formatCases[] = {
            { "VST3", builtVst3Bundle, 10 },
            { "VST2", builtVst2Library, 9 },
        };

        std::string formatName (const ::testing::TestParamInfo<FormatCase>& info)
        {
            return info.param.name;
        }

        // Audio steps and what they report.
        const char* const audioSteps[] = { "process", "bypass", "blocks", "unprepared", "audio-stop", "cycle" };

        bool isTrue (const juce::var& value)
        {
            return static_cast<bool> (value);
        }

        juce::int64 asInt64 (const juce::var& value)
        {
            return static_cast<juce::int64> (value);
        }

        // Input back bit for bit, extra outputs silent.
        void expectPassThrough (const juce::var& audio)
        {
            EXPECT_TRUE (isTrue (audio["bitExact"])) << audio["firstDifference"].toString();
            EXPECT_TRUE (isTrue (audio["extraSilent"])) << audio["firstDifference"].toString();
            EXPECT_GT (static_cast<int> (audio["blocks"]), 0);
        }

        //==============================================================================
        class HostStress : public ::testing::TestWithParam<FormatCase>
        {
        protected:
            juce::File plugin() const { return GetParam().plugin(); }

            ProbeRun runProbe (const juce::StringArray& steps, const ProbeRunOptions& options = {}) const
            {
                return runner.run (plugin(), steps, options);
            }

            std::vector<juce::var> audioRecords (const ProbeRun& run) const
            {
                std::vector<juce::var> found;

                for (const auto& record : run.records)
                    for (const auto* step : audioSteps)
                        if (record["step"].toString() == step)
                            found.push_back (record);

                return found;
            }

            // The audio thread met no heap and no lock in our code: every
            // stack the probe saw there lies in the framework or the host.
            void expectNoHeapOrLockInProductCode (const ProbeRun& run) const
            {
                const AudioThreadStacks stacks (plugin());

                if (const auto problem = stacks.problem(); ! problem.empty())
                {
                    ADD_FAILURE() << problem;
                    return;
                }

                const auto records = audioRecords (run);
                ASSERT_FALSE (records.empty()) << run.describe();

                const auto all = stacks.resolve (records);

                // Without source lines nothing could be told apart.
                for (const auto& stack : all)
                    ASSERT_TRUE (stack.resolved) << "the plug-in binary has no debug information for:" << describeStacks ({ stack });

                const auto ours = productStacks (all);
                EXPECT_TRUE (ours.empty()) << "heap or lock in our code on the audio thread:" << describeStacks (ours);
            }

            HostProbeRunner runner;
        };

        //==============================================================================
        // The watch is live, so that a clean audio run means something.
        void expectWatchWorks (const ProbeRun& run)
        {
            const auto checks = run.recordsOf ("watch-check");
            ASSERT_EQ (checks.size(), 1u) << run.describe();
            EXPECT_EQ (asInt64 (checks[0]["allocations"]), 1);
            EXPECT_EQ (asInt64 (checks[0]["deallocations"]), 1);

            if (isTrue (checks[0]["countsLocks"]))
            {
                EXPECT_EQ (asInt64 (checks[0]["locks"]), 1);
            }

            EXPECT_EQ (asInt64 (checks[0]["elsewhere"]), 0);
        }
    } // namespace

    //==============================================================================
    // Each instance lives a whole host life (create, prepare, process,
    // release, delete); none leaves a thread behind, and the one created
    // after them all still works.
    TEST_P (HostStress, LoadsAndUnloadsFiftyTimesInOneProcess)
    {
        const auto run = runProbe ({ "cycle", "50", "params", "process", "512", "4" });
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto cycle = run.recordsOf ("cycle").at (0);
        EXPECT_EQ (static_cast<int> (cycle["cycles"]), 50);
        EXPECT_EQ (static_cast<int> (cycle["blocks"]), 50 * 4);
        expectPassThrough (cycle);

        // Counted with no instance alive, after the first and after the last.
        EXPECT_GT (static_cast<int> (cycle["threadsAfterFirst"]), 0);
        EXPECT_LE (static_cast<int> (cycle["threadsAfterLast"]), static_cast<int> (cycle["threadsAfterFirst"]));

        EXPECT_EQ (static_cast<int> (run.recordsOf ("params").at (0)["count"]), GetParam().hostParameters);
        expectPassThrough (run.recordsOf ("process").at (0));
    }

    //==============================================================================
    // Prepared at each rate for block sizes from 1 to 8192, then handed
    // blocks of changing sizes up to the prepared one, smaller ones included.
    TEST_P (HostStress, PassesAudioThroughAtEveryRateAndBlockSize)
    {
        const int rates[] = { 44100, 48000, 96000, 192000 };
        const int preparedSizes[] = { 1, 32, 512, 8192 };

        juce::StringArray steps;
        std::vector<std::pair<int, int>> prepared;

        for (const auto rate : rates)
        {
            for (const auto size : preparedSizes)
            {
                // The prepared size, then ever smaller and odd ones in turn.
                const auto sizes = juce::StringArray { juce::String (size), "1", juce::String (juce::jmax (1, size / 2 + 1)),
                                                       juce::String (juce::jmax (1, size - 1)), juce::String (juce::jmax (1, size / 3)) }
                                       .joinIntoString (",");

                steps.addArray ({ "prepare", juce::String (rate), juce::String (size), "process", sizes, "10" });
                prepared.emplace_back (rate, size);
            }
        }

        const auto run = runProbe (steps);
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto prepares = run.recordsOf ("prepare");
        const auto processes = run.recordsOf ("process");
        ASSERT_EQ (prepares.size(), prepared.size());
        ASSERT_EQ (processes.size(), prepared.size());

        for (size_t i = 0; i < prepared.size(); ++i)
        {
            const auto [rate, size] = prepared[i];
            SCOPED_TRACE (std::to_string (rate) + " Hz, prepared for " + std::to_string (size));

            EXPECT_EQ (static_cast<double> (prepares[i]["hostSampleRate"]), rate);
            EXPECT_EQ (static_cast<int> (prepares[i]["hostBlockSize"]), size);

            // Blocks no larger than prepared: no new prepare came in between.
            EXPECT_EQ (static_cast<int> (processes[i]["preparedBlockSize"]), size);
            EXPECT_EQ (static_cast<int> (processes[i]["blocks"]), 10);
            expectPassThrough (processes[i]);
        }
    }

    //==============================================================================
    // Two threads, neither the message thread nor the audio thread, change
    // every parameter as fast as they can while the audio thread runs: the
    // audio stays untouched, both calls go through, and the plug-in's state
    // holds a sane value for each parameter afterwards.
    TEST_P (HostStress, ProcessesWhileTwoThreadsChangeEveryParameter)
    {
        const auto run = runProbe ({ "process", "512", "4",
                                     "audio-start", "64,512,37",
                                     "param-storm", "1500",
                                     "audio-stop",
                                     "pump", "300",
                                     "params",
                                     "get-state" });
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto storm = run.recordsOf ("param-storm").at (0);
        EXPECT_TRUE (isTrue (storm["audioRunning"]));
        EXPECT_EQ (static_cast<int> (storm["parameters"]), GetParam().hostParameters);
        EXPECT_GT (asInt64 (storm["setValueCalls"]), 0);
        EXPECT_GT (asInt64 (storm["notifyingCalls"]), 0);
        ASSERT_EQ (storm["writesPerThread"].size(), 2);
        EXPECT_GT (asInt64 (storm["writesPerThread"][0]), 0);
        EXPECT_GT (asInt64 (storm["writesPerThread"][1]), 0);

        expectPassThrough (run.recordsOf ("audio-stop").at (0));

        const auto list = run.recordsOf ("params").at (0)["params"];
        ASSERT_EQ (list.size(), GetParam().hostParameters);

        for (int i = 0; i < list.size(); ++i)
        {
            const auto value = static_cast<double> (list[i]["value"]);
            EXPECT_TRUE (value >= 0.0 && value <= 1.0) << list[i]["name"].toString() << " = " << value;
        }

        // Every level the state holds is inside its range.
        const auto state = juce::parseXML (run.recordsOf ("get-state").at (0)["xml"].toString());
        ASSERT_NE (state, nullptr);
        int levels = 0;

        for (auto* param : state->getChildWithTagNameIterator ("PARAM"))
        {
            const auto value = param->getDoubleAttribute ("value", -1.0);
            EXPECT_TRUE (value >= 0.0 && value <= 255.0) << param->toString();
            ++levels;
        }

        EXPECT_EQ (levels, 9);
    }

    //==============================================================================
    TEST_P (HostStress, OpensAndClosesTheEditorWhileAudioRuns)
    {
        if (const auto problem = runner.displayProblem(); ! problem.empty())
            GTEST_SKIP() << problem;

        ProbeRunOptions options;
        options.needsDisplay = true;

        const auto run = runProbe ({ "process", "512", "4",
                                     "audio-start", "64,512",
                                     "editor", "700",
                                     "editor", "300",
                                     "audio-stop" },
                                   options);
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto editors = run.recordsOf ("editor");
        ASSERT_EQ (editors.size(), 2u);

        for (const auto& editor : editors)
        {
            EXPECT_TRUE (isTrue (editor["created"]));
            EXPECT_TRUE (isTrue (editor["showing"]));
            EXPECT_TRUE (isTrue (editor["deleted"]));
            EXPECT_FALSE (isTrue (editor["activeEditorAfterDelete"]));
        }

        expectPassThrough (run.recordsOf ("audio-stop").at (0));
        expectNoHeapOrLockInProductCode (run);
    }

    //==============================================================================
    // The block a host saves, set into a fresh instance, comes back from it
    // byte for byte; and again from the next one.
    TEST_P (HostStress, StateSetIntoAFreshInstanceComesBackByteForByte)
    {
        struct Case
        {
            const char* name;
            juce::StringArray changes;
        };

        const Case cases[] = {
            { "set by the host", { "set-param", "name=Mix", "0.5", "set-param", "name=Decay", "1",
                                   "set-param", "name=Bypass", "1", "set-param", "name=Device Style (Green)", "0" } },
            { "after a parameter storm", { "param-storm", "300" } },
            { "after audio", { "process", "64,512", "8" } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            const auto first = runner.scratchFolder().getChildFile ("first.bin").getFullPathName();
            const auto second = runner.scratchFolder().getChildFile ("second.bin").getFullPathName();

            auto steps = c.changes;
            steps.addArray ({ "pump", "300", "save-state", first, "get-state",
                              "reload", "set-state", first, "pump", "300", "compare-state", first, "save-state", second,
                              "reload", "set-state", second, "pump", "300", "compare-state", second, "get-state" });

            const auto run = runProbe (steps);
            ASSERT_TRUE (run.endedOk()) << run.describe();

            const auto comparisons = run.recordsOf ("compare-state");
            const auto states = run.recordsOf ("get-state");
            ASSERT_EQ (comparisons.size(), 2u);
            ASSERT_EQ (states.size(), 2u);

            for (const auto& comparison : comparisons)
            {
                EXPECT_TRUE (isTrue (comparison["identical"]))
                    << "first difference at byte " << asInt64 (comparison["firstDifference"])
                    << "\nsaved:\n" << states[0]["xml"].toString() << "\nlast:\n" << states[1]["xml"].toString();
                EXPECT_GT (asInt64 (comparison["savedBytes"]), 0);
            }
        }
    }

    //==============================================================================
    // Blocks handed straight to the plug-in's entry point, as hosts do that
    // skip the preparation (JUCE's own hosts would not call it at all): the
    // input comes back unchanged, which is sound for a plug-in that passes
    // audio through whatever its state; and preparing afterwards still works.
    TEST_P (HostStress, ProcessingBeforePrepareDoesNoHarm)
    {
        const auto run = runProbe ({ "unprepared", "512,64,1", "6", "process", "512", "4" });
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto unprepared = run.recordsOf ("unprepared").at (0);
        EXPECT_FALSE (isTrue (unprepared["prepared"]));
        EXPECT_TRUE (isTrue (unprepared["direct"]));
        EXPECT_FALSE (isTrue (unprepared["silent"]));
        expectPassThrough (unprepared);
        expectPassThrough (run.recordsOf ("process").at (0));
    }

    // The same after the host released the instance: it must not crash, and
    // the input comes back unchanged; a new prepare brings it back.
    TEST_P (HostStress, ProcessingAfterReleaseDoesNoHarm)
    {
        // A VST2 host that processes a suspended plug-in breaks that format's
        // protocol, and the framework's VST2 wrapper (built into the module,
        // before any of our code runs) then reads the channel list it freed
        // on suspend. Nothing of ours can be reached to make it sound.
        if (std::string (GetParam().name) == "VST2")
            GTEST_SKIP() << "the VST2 wrapper itself cannot process while suspended";

        const auto run = runProbe ({ "process", "512", "4", "release",
                                     "unprepared", "512,64,1", "6",
                                     "process", "512", "4" });
        ASSERT_TRUE (run.endedOk()) << run.describe();

        const auto unprepared = run.recordsOf ("unprepared").at (0);
        EXPECT_FALSE (isTrue (unprepared["prepared"]));
        EXPECT_FALSE (isTrue (unprepared["silent"]));
        expectPassThrough (unprepared);

        for (const auto& audio : run.recordsOf ("process"))
            expectPassThrough (audio);
    }

    //==============================================================================
    // Plain processing at changing block sizes, the way a host plays: the
    // only allocations and locks on the audio thread are the framework's
    // and the host's.
    TEST_P (HostStress, SteadyAudioCallbacksTakeNoHeapOrLockInProductCode)
    {
        const auto run = runProbe ({ "watch-check",
                                     "process", "64,512,37,1,4096", "200",
                                     "prepare", "96000", "8192",
                                     "process", "8192,1,333", "30" });
        ASSERT_TRUE (run.endedOk()) << run.describe();
        expectWatchWorks (run);

        for (const auto& audio : run.recordsOf ("process"))
            expectPassThrough (audio);

        expectNoHeapOrLockInProductCode (run);
    }

    // The host switching its bypass on and off: each edge is handed to the
    // message thread without a lock or the heap on the audio thread.
    TEST_P (HostStress, BypassEdgesTakeNoHeapOrLockInProductCode)
    {
        const auto run = runProbe ({ "watch-check",
                                     "process", "512", "4",
                                     "blocks", "1B1P1B1P1B1P2B2P4B4P", "256,64",
                                     "pump", "300",
                                     "blocks", "1B1P1B1P", "128" });
        ASSERT_TRUE (run.endedOk()) << run.describe();
        expectWatchWorks (run);

        for (const auto& audio : run.recordsOf ("blocks"))
            expectPassThrough (audio);

        expectNoHeapOrLockInProductCode (run);
    }

    // Parameter changes that reach the plug-in inside its audio callback (a
    // VST3 host delivers its automation there) take no lock or heap in our
    // code either.
    TEST_P (HostStress, HostAutomationTakesNoHeapOrLockInProductCode)
    {
        const auto run = runProbe ({ "watch-check",
                                     "process", "512", "4",
                                     "audio-start", "64,512,37",
                                     "param-storm", "1000",
                                     "audio-stop" });
        ASSERT_TRUE (run.endedOk()) << run.describe();
        expectWatchWorks (run);
        expectPassThrough (run.recordsOf ("audio-stop").at (0));
        expectNoHeapOrLockInProductCode (run);
    }

    INSTANTIATE_TEST_SUITE_P (BuiltPlugin, HostStress, ::testing::ValuesIn (formatCases), formatName);
} // namespace ToolTests
