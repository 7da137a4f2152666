/*
 * Tests the fixed frame PluginProcessor shows a host: nine parameters with their ids, names and
 * ranges, snapping of level values, and the knob and button layout tables. It also covers the
 * fixed identity answers and buses, and audio that passes through with extra output channels left
 * silent. For host bypass, the audio thread only flags each edge and the message thread parks or
 * unparks in response. Parking clears the connection properties and keeps the serial. Further
 * tests cover editor creation and the HTTP port read from an environment variable at construction.
 * Each fixture test gets a fresh processor, and runBlocks drives either the normal or the bypassed
 * block call.
 */
#include <gtest/gtest.h>

#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/HttpPortSetting.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/support/MessagePump.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryUserFolders.h"

#include <thread>

namespace
{
    namespace ids = StateIdentifiers;
    using KSW::PluginProcessor;

    class ProcessorFrame : public ::testing::Test
    {
    protected:
        TestSupport::TemporaryUserFolders folders;
        std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();

        // juce::ValueTree copies share their data, so changes made through the returned tree reach
        // the processor's state.
        juce::ValueTree state() { return processor->valueTreeState.state; }

        // Calls the chosen block method numBlocks times on the calling thread, reusing the same
        // buffer and an empty MIDI buffer.
        void runBlocks (bool bypassed, int numBlocks, juce::AudioBuffer<float>& buffer)
        {
            juce::MidiBuffer midi;

            for (int i = 0; i < numBlocks; ++i)
            {
                if (bypassed)
                    processor->processBlockBypassed (buffer, midi);
                else
                    processor->processBlock (buffer, midi);
            }
        }
    };

    //==============================================================================
    struct ExpectedParameter
    {
        const char* id;
        const char* name;
        // Chooses between the float-range checks and the bool type check below.
        bool isLevel;
        float defaultValue;
        bool automatable;
    };

    TEST_F (ProcessorFrame, HostSeesNineParametersInOrder)
    {
        // Host order is not id order: ids 2, 4, 6, 1, 3, 5, 7, 0, then a style switch that is not
        // automatable and defaults to on.
        const ExpectedParameter expected[] = {
            { "2", "Pre-Delay", true, 0.0f, true },  { "4", "Density", true, 0.0f, true },
            { "6", "Mix", true, 0.0f, true },        { "1", "Input", true, 0.0f, true },
            { "3", "Size", true, 0.0f, true },       { "5", "Decay", true, 0.0f, true },
            { "7", "Brightness", true, 0.0f, true }, { "0", "Bypass", false, 0.0f, true },
            { "hlv_style_green", "Device Style (Green)", false, 1.0f, false },
        };

        const auto& parameters = processor->getParameters();
        ASSERT_EQ (parameters.size(), 9);

        for (int index = 0; index < 9; ++index)
        {
            const auto& want = expected[index];
            SCOPED_TRACE (want.id);

            // A null result would mean the parameter is not a ranged parameter, so the id and
            // range checks could not run.
            auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (parameters[index]);
            ASSERT_NE (parameter, nullptr);
            EXPECT_EQ (parameter->getParameterID(), juce::String (want.id));
            // A maximum length of 100 is long enough that no name is shortened.
            EXPECT_EQ (parameter->getName (100), juce::String (want.name));
            EXPECT_EQ (parameter->isAutomatable(), want.automatable);
            EXPECT_EQ (parameter->getLabel(), juce::String());
            EXPECT_EQ (parameter->getCategory(), juce::AudioProcessorParameter::genericParameter);
            // The default is stored normalised and is converted back to a real value before
            // comparing.
            EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (parameter->getDefaultValue()), want.defaultValue);

            const auto& range = parameter->getNormalisableRange();

            // Level parameters are floats from 0 to 255 in steps of 0.01 on a linear scale.
            if (want.isLevel)
            {
                ASSERT_NE (dynamic_cast<juce::AudioParameterFloat*> (parameter), nullptr);
                EXPECT_FLOAT_EQ (range.start, 0.0f);
                EXPECT_FLOAT_EQ (range.end, 255.0f);
                EXPECT_FLOAT_EQ (range.interval, 0.01f);
                EXPECT_FLOAT_EQ (range.skew, 1.0f);
            }
            else
            {
                ASSERT_NE (dynamic_cast<juce::AudioParameterBool*> (parameter), nullptr);
            }
        }
    }

    TEST_F (ProcessorFrame, LevelsSnapToHundredths)
    {
        auto* size = processor->valueTreeState.getParameter ("3");
        // With a 0.01 interval, 100.004 snaps to 100.00, and 12.346 below snaps to 12.35; the 1e-4
        // tolerance covers float rounding.
        size->setValueNotifyingHost (size->convertTo0to1 (100.004f));
        // The raw value read back is the snapped real value, not the requested one.
        EXPECT_FLOAT_EQ (processor->valueTreeState.getRawParameterValue ("3")->load(), 100.0f);

        size->setValueNotifyingHost (size->convertTo0to1 (12.346f));
        EXPECT_NEAR (processor->valueTreeState.getRawParameterValue ("3")->load(), 12.35f, 1.0e-4f);
    }

    TEST_F (ProcessorFrame, LayoutTablesPlaceEveryKnobAndTheBypass)
    {
        struct Row { const char* id; const char* name; juce::Rectangle<int> bounds; };
        // Six knobs in layout order. Brightness, id "7", is a parameter but has no knob in this
        // table.
        const Row knobs[] = {
            { "2", "Pre-Delay", { 225, 48, 100, 100 } }, { "4", "Density", { 380, 48, 100, 100 } },
            { "6", "Mix", { 535, 48, 100, 100 } },       { "1", "Input", { 145, 138, 100, 100 } },
            { "3", "Size", { 302, 138, 100, 100 } },     { "5", "Decay", { 459, 138, 100, 100 } },
        };

        ASSERT_EQ (processor->knobLayout.size(), 6);

        for (int row = 0; row < 6; ++row)
        {
            const auto* entry = processor->knobLayout[row];
            SCOPED_TRACE (row);
            EXPECT_EQ (entry->paramId.getParamID(), juce::String (knobs[row].id));
            // Every knob's parameter id carries version hint 1.
            EXPECT_EQ (entry->paramId.getVersionHint(), 1);
            EXPECT_EQ (entry->name, juce::String (knobs[row].name));
            EXPECT_EQ (entry->bounds, knobs[row].bounds);
            EXPECT_EQ (entry->minValue, 0.0f);
            EXPECT_EQ (entry->maxValue, 255.0f);
            EXPECT_EQ (entry->defaultValue, 0.0f);

            // Every knob drives a parameter of the same name.
            const auto* parameter = processor->valueTreeState.getParameter (entry->paramId.getParamID());
            ASSERT_NE (parameter, nullptr);
            EXPECT_EQ (parameter->getName (100), entry->name);
        }

        // The only button is the bypass: id "0", off by default.
        ASSERT_EQ (processor->buttonLayout.size(), 1);
        const auto* bypass = processor->buttonLayout[0];
        EXPECT_EQ (bypass->paramId.getParamID(), juce::String ("0"));
        EXPECT_EQ (bypass->name, juce::String ("Bypass"));
        EXPECT_FALSE (bypass->defaultValue);
        EXPECT_EQ (bypass->bounds, juce::Rectangle<int> (90, 68, 60, 60));
    }

    TEST_F (ProcessorFrame, IdentityAndFixedAnswers)
    {
        // Every program index gives the same name, even 7, which lies beyond the single program.
        EXPECT_EQ (processor->getName(), juce::String ("HalvoraV2"));
        EXPECT_EQ (processor->getProgramName (0), juce::String ("HalvoraV2"));
        EXPECT_EQ (processor->getProgramName (7), juce::String ("HalvoraV2"));
        EXPECT_EQ (processor->getNumPrograms(), 1);
        EXPECT_EQ (processor->getCurrentProgram(), 0);
        EXPECT_FALSE (processor->acceptsMidi());
        EXPECT_FALSE (processor->producesMidi());
        EXPECT_TRUE (processor->hasEditor());
        EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
        // Although a parameter named Bypass exists, the host is given no bypass parameter; host
        // bypass reaches the processor through processBlockBypassed, as the tests below use it.
        EXPECT_EQ (processor->getBypassParameter(), nullptr);

        EXPECT_EQ (processor->getBusCount (true), 1);
        EXPECT_EQ (processor->getBusCount (false), 1);
        EXPECT_EQ (processor->getBus (true, 0)->getName(), juce::String ("Input"));
        EXPECT_EQ (processor->getBus (false, 0)->getName(), juce::String ("Output"));
        EXPECT_EQ (processor->getChannelLayoutOfBus (true, 0), juce::AudioChannelSet::stereo());
        EXPECT_EQ (processor->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    }

    //==============================================================================
    struct AudioCase
    {
        juce::AudioChannelSet input, output;
        int blockSize;
        bool bypassed;
    };

    TEST_F (ProcessorFrame, AudioPassesThroughAndExtraOutputsAreSilent)
    {
        const AudioCase cases[] = {
            { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), 512, false },
            { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), 1, true },
            { juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), 37, false },
            { juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), 64, false },
            { juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), 64, true },
            { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::create5point1(), 480, false },
        };

        // A fixed seed makes the sample data the same on every run.
        juce::Random random (1234);

        for (const auto& audioCase : cases)
        {
            SCOPED_TRACE (audioCase.output.getDescription() + " block " + juce::String (audioCase.blockSize)
                          + (audioCase.bypassed ? " bypassed" : ""));

            // Resources are released before the layout changes, and the processor is prepared
            // again for 48 kHz at the case's block size.
            processor->releaseResources();
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (audioCase.input);
            layout.outputBuses.add (audioCase.output);
            // Each layout must be accepted, including mono to stereo and stereo to 5.1.
            ASSERT_TRUE (processor->setBusesLayout (layout));
            processor->prepareToPlay (48000.0, audioCase.blockSize);

            const auto numIn = audioCase.input.size();
            const auto numOut = audioCase.output.size();
            // The buffer has as many channels as the wider side. Example: mono in and stereo out
            // gives 2 channels, and stereo in and 5.1 out gives 6.
            juce::AudioBuffer<float> buffer (juce::jmax (numIn, numOut), audioCase.blockSize);

            for (int block = 0; block < 3; ++block)
            {
                // The extra output channels are filled with noise too, so silence afterwards
                // proves the processor cleared them.
                for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                    for (int i = 0; i < buffer.getNumSamples(); ++i)
                        buffer.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f);

                juce::AudioBuffer<float> original;
                original.makeCopyOf (buffer);

                runBlocks (audioCase.bypassed, 1, buffer);

                // Input channels must come back bit-identical, compared with memcmp rather than
                // within a tolerance.
                for (int channel = 0; channel < numIn; ++channel)
                    EXPECT_EQ (std::memcmp (buffer.getReadPointer (channel), original.getReadPointer (channel),
                                            sizeof (float) * (size_t) buffer.getNumSamples()), 0)
                        << "input channel " << channel << " changed";

                // Channels from numIn up to numOut must be zero; for stereo to 5.1 that means
                // channels 2 to 5.
                for (int channel = numIn; channel < numOut; ++channel)
                    EXPECT_EQ (buffer.getMagnitude (channel, 0, buffer.getNumSamples()), 0.0f)
                        << "output channel " << channel << " not silent";
            }
        }
    }

    //==============================================================================
    TEST_F (ProcessorFrame, HostBypassParksAndItsEndRetakes)
    {
        auto s = state();
        s.setProperty (ids::DEVICE_IP, "127.0.0.2", nullptr);
        s.setProperty (ids::DEVICE_PORT, 50123, nullptr);
        s.setProperty (ids::CONNECTION, true, nullptr);
        s.setProperty (ids::SERIAL, "HLV-1001", nullptr);
        // Connection properties are filled in beforehand, so that parking can be seen clearing
        // them.
        s.setProperty (ids::ARBITRATION_REASON, "another unit", nullptr);

        juce::AudioBuffer<float> buffer (2, 32);
        buffer.clear();

        // The audio thread only flags the edge; the message thread acts on it.
        ASSERT_TRUE (TestSupport::runOffMessageThread ([&] { runBlocks (true, 4, buffer); }, 5000));
        // The bypass flag is already set right after the blocks, before any message has been
        // handled.
        EXPECT_TRUE (processor->isHostBypassed());
        // Parking happens only once the message loop runs; messages are pumped for up to 2 s.
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return processor->isParked(); }, 2000));

        // Parking empties the address, sets the port to integer 0 (the isInt check rules out a
        // merely false value), and clears the connection, search and reason.
        EXPECT_EQ (s[ids::DEVICE_IP].toString(), juce::String());
        EXPECT_TRUE (s[ids::DEVICE_PORT].isInt());
        EXPECT_EQ ((int) s[ids::DEVICE_PORT], 0);
        EXPECT_FALSE ((bool) s[ids::CONNECTION]);
        EXPECT_FALSE ((bool) s[ids::DEVICE_FINDER_SEARCHING]);
        EXPECT_EQ (s[ids::ARBITRATION_REASON].toString(), juce::String());
        // The serial set before parking is kept as the saved serial.
        EXPECT_EQ (processor->getSavedSerial(), juce::String ("HLV-1001"));

        // Blocks that are not bypassed end the bypass, and the message thread then unparks.
        ASSERT_TRUE (TestSupport::runOffMessageThread ([&] { runBlocks (false, 2, buffer); }, 5000));
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return ! processor->isParked(); }, 2000));
    }

    TEST_F (ProcessorFrame, ParkingKeepsAnAlreadySavedSerial)
    {
        juce::MemoryBlock saved;
        {
            // A separate processor whose saved state carries the older serial.
            PluginProcessor other;
            other.valueTreeState.state.setProperty (ids::SERIAL, "HLV-OLD", nullptr);
            other.getStateInformation (saved);
        }
        // The saved state is loaded first and SERIAL is then changed; after parking, the serial
        // from the loaded state is still the one reported.
        processor->setStateInformation (saved.getData(), (int) saved.getSize());
        state().setProperty (ids::SERIAL, "HLV-NEW", nullptr);

        juce::AudioBuffer<float> buffer (2, 16);
        buffer.clear();
        runBlocks (true, 1, buffer);
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return processor->isParked(); }, 2000));
        EXPECT_EQ (processor->getSavedSerial(), juce::String ("HLV-OLD"));
    }

    TEST_F (ProcessorFrame, BypassToggledBeforeTheMessageThreadRunsChangesNothing)
    {
        std::vector<juce::Identifier> changes;

        struct Recorder : juce::ValueTree::Listener
        {
            std::vector<juce::Identifier>& seen;
            explicit Recorder (std::vector<juce::Identifier>& s) : seen (s) {}
            void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property) override { seen.push_back (property); }
        } recorder { changes };

        state().addListener (&recorder);

        juce::AudioBuffer<float> buffer (2, 16);
        buffer.clear();
        // Bypass turns on and off again before any message is handled, so when the messages run,
        // nothing is parked or written.
        runBlocks (true, 1, buffer);
        runBlocks (false, 1, buffer);
        TestSupport::pumpFor (200);

        state().removeListener (&recorder);

        EXPECT_FALSE (processor->isParked());
        EXPECT_TRUE (changes.empty());
        // Parking would have cleared this flag, as the earlier test shows; it is still set.
        EXPECT_TRUE ((bool) state()[ids::DEVICE_FINDER_SEARCHING]);
    }

    TEST_F (ProcessorFrame, PendingBypassMessageIsHarmlessOnceTheProcessorIsGone)
    {
        juce::AudioBuffer<float> buffer (2, 16);
        buffer.clear();

        // The bypass edge is flagged and the processor is then destroyed before the message thread
        // handles it. Pumping afterwards must not touch the gone processor; reaching SUCCEED is
        // the whole test.
        ASSERT_TRUE (TestSupport::runOffMessageThread ([&] { runBlocks (true, 1, buffer); }, 5000));
        processor.reset();
        TestSupport::pumpFor (100);
        SUCCEED();
    }

    //==============================================================================
    TEST_F (ProcessorFrame, EveryCreateEditorReturnsANewEditorAndOnlyTheFirstCounts)
    {
        EXPECT_FALSE (processor->hasCreatedEditor());

        std::unique_ptr<juce::AudioProcessorEditor> first (processor->createEditor());
        ASSERT_NE (first, nullptr);
        EXPECT_TRUE (processor->hasCreatedEditor());
        // Destroying the first editor does not reset the flag, and a second call still returns a
        // new editor.
        first.reset();

        std::unique_ptr<juce::AudioProcessorEditor> second (processor->createEditor());
        ASSERT_NE (second, nullptr);
        EXPECT_TRUE (processor->hasCreatedEditor());
    }

    //==============================================================================
    struct PortCase
    {
        // nullopt means the variable is unset.
        std::optional<std::string> setting;
        int expectedPort;
    };

    TEST (HttpPortSetting, EnvironmentGivesThePortOrEighty)
    {
        TestSupport::TemporaryUserFolders folders;

        // Leading digits are read and trailing text is ignored, so "81x" gives 81; leading blanks
        // and a plus sign are accepted. Zero, values above 65535, negative numbers, non-numbers,
        // empty text, overflowing digits and an unset variable all give 80.
        const PortCase cases[] = {
            { "8080", 8080 }, { "65535", 65535 }, { "1", 1 }, { "81x", 81 }, { "  443", 443 }, { "+90", 90 },
            { "0", 80 }, { "65536", 80 }, { "-1", 80 }, { "abc", 80 }, { "", 80 },
            { "99999999999999999999999", 80 }, { std::nullopt, 80 },
        };

        for (const auto& portCase : cases)
        {
            SCOPED_TRACE (portCase.setting.value_or ("<unset>"));
            // The variable is set before the processor is constructed, because the port is taken
            // at construction; the scope restores it after each case.
            TestSupport::ScopedEnvironmentVariable variable (KSW::httpPortEnvironmentVariable, portCase.setting);

            PluginProcessor processor;
            const auto port = processor.valueTreeState.state[ids::HTTP_PORT];
            // The port is stored as an int, not as text.
            EXPECT_TRUE (port.isInt());
            EXPECT_EQ ((int) port, portCase.expectedPort);
        }
    }
} // namespace
