// Changes the plug-in makes itself (the unit's state, the user's knob, the
// style switch) reaching the host as output events, and the host's bypass
// reaching the processor. The adapter runs inside the test process here, on
// the product library the test links, so that the test can reach the
// processor behind the interface: through the editor the host opened, as the
// user would.

#include "plugin/clap/ClapModule.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/clap/ClapTestHost.h"
#include "tests/clap/XParentWindow.h"
#include "tests/core/DeviceLinkTestSupport.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace ClapTests
{
    namespace
    {
        clap_id idOf (const char* textId)
        {
            return static_cast<clap_id> (static_cast<juce::uint32> (juce::String (textId).hashCode()) & 0x7fffffffu);
        }

        // The processor behind the editor the host embedded.
        KSW::PluginProcessor* processorOnDesktop()
        {
            auto& desktop = juce::Desktop::getInstance();

            for (int i = 0; i < desktop.getNumComponents(); ++i)
                for (auto* child : desktop.getComponent (i)->getChildren())
                    if (auto* editor = dynamic_cast<juce::AudioProcessorEditor*> (child))
                        return dynamic_cast<KSW::PluginProcessor*> (editor->getAudioProcessor());

            return nullptr;
        }

        using Events = std::vector<OutputEvent>;

        Events gesture (const char* textId, std::initializer_list<double> values)
        {
            Events events { { CLAP_EVENT_PARAM_GESTURE_BEGIN, idOf (textId), 0.0 } };

            for (const auto v : values)
                events.push_back ({ CLAP_EVENT_PARAM_VALUE, idOf (textId), v });

            events.push_back ({ CLAP_EVENT_PARAM_GESTURE_END, idOf (textId), 0.0 });
            return events;
        }

        std::string describe (const Events& events)
        {
            std::string text;

            for (const auto& e : events)
                text += "[" + std::to_string (e.type) + " " + std::to_string (e.id) + " " + std::to_string (e.value) + "] ";

            return text;
        }

        bool sameEvents (const Events& a, const Events& b)
        {
            return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const OutputEvent& x, const OutputEvent& y)
            {
                return x.type == y.type && x.id == y.id && std::abs (x.value - y.value) < 1e-4;
            });
        }

        //==============================================================================
        // One plug-in made through the factory, its editor embedded in a
        // window of the host; destroyed (deactivated first) at the end.
        class InProcessPlugin : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                if (const auto problem = displayProblem(); ! problem.empty())
                    GTEST_SKIP() << problem;

                ASSERT_TRUE (HalvoraClap::entryInit ("in-process"));
                moduleInitialised = true;

                const auto* factory = static_cast<const clap_plugin_factory_t*> (HalvoraClap::entryGetFactory (ClapAbi::pluginFactoryId));
                ASSERT_NE (factory, nullptr);
                plugin = factory->create_plugin (factory, host.host(), "example.korvane.halvorav2");
                ASSERT_NE (plugin, nullptr);
                host.setPlugin (plugin);
                ASSERT_TRUE (plugin->init (plugin));

                gui = static_cast<const clap_plugin_gui_t*> (plugin->get_extension (plugin, ClapAbi::extGui));
                ASSERT_TRUE (gui->create (plugin, "x11", false));
                clap_window_t window {};
                window.api = "x11";
                window.x11 = parent.id();
                ASSERT_TRUE (gui->set_parent (plugin, &window));
                host.pumpFor (50);

                processor = processorOnDesktop();
                ASSERT_NE (processor, nullptr);
            }

            void TearDown() override
            {
                if (plugin != nullptr)
                {
                    if (active)
                        plugin->deactivate (plugin);

                    if (gui != nullptr)
                        gui->destroy (plugin);

                    host.setPlugin (nullptr);
                    plugin->destroy (plugin);
                }

                if (moduleInitialised)
                    HalvoraClap::entryDeinit();
            }

            TestHost host { { true, true } };
            XParentWindow parent { 1400, 400 };
            const clap_plugin_t* plugin = nullptr;
            const clap_plugin_gui_t* gui = nullptr;
            KSW::PluginProcessor* processor = nullptr;
            bool moduleInitialised = false;
            bool active = false;
        };

        class PluginSideChanges : public InProcessPlugin
        {
        };
    } // namespace

    TEST_F (PluginSideChanges, ReachTheHostThroughARequestedFlushWhileInactive)
    {
        const auto flushesBefore = host.flushRequests.load();

        // The unit's state takes a value into a level parameter.
        processor->setParameterFromDevice (3, 100.0f);

        // The user turns a knob: one gesture, several values.
        auto* knob = processor->valueTreeState.getParameter ("5");
        knob->beginChangeGesture();
        knob->setValueNotifyingHost (knob->convertTo0to1 (20.0f));
        knob->setValueNotifyingHost (knob->convertTo0to1 (30.5f));
        knob->endChangeGesture();

        // The editor flips the style switch without a gesture of its own.
        auto* style = processor->valueTreeState.getParameter ("hlv_style_green");
        style->setValueNotifyingHost (0.0f);

        EXPECT_GT (host.flushRequests.load(), flushesBefore);

        Events expected = gesture ("3", { 100.0 });
        const auto knobEvents = gesture ("5", { 20.0, 30.5 });
        const auto styleEvents = gesture ("hlv_style_green", { 0.0 });
        expected.insert (expected.end(), knobEvents.begin(), knobEvents.end());
        expected.insert (expected.end(), styleEvents.begin(), styleEvents.end());

        Events received;
        host.pumpUntil ([&]
        {
            const auto more = host.flushedEvents.taken();
            received.insert (received.end(), more.begin(), more.end());
            return received.size() >= expected.size();
        }, 5000);

        EXPECT_TRUE (sameEvents (received, expected)) << "got " << describe (received) << "\nwanted " << describe (expected);

        const auto* params = static_cast<const clap_plugin_params_t*> (plugin->get_extension (plugin, ClapAbi::extParams));
        double value = 0.0;
        ASSERT_TRUE (params->get_value (plugin, idOf ("5"), &value));
        EXPECT_NEAR (value, 30.5, 1e-4);
    }

    TEST_F (PluginSideChanges, ComeOutOfProcessWhileTheHostProcesses)
    {
        ASSERT_TRUE (plugin->activate (plugin, 48000.0, 1, 512));
        active = true;
        host.pluginActive = true;
        ASSERT_TRUE (plugin->start_processing (plugin));

        processor->setParameterFromDevice (1, 42.0f);

        std::vector<float> left (64, 0.25f), right (64, -0.5f);
        float* channels[2] = { left.data(), right.data() };
        clap_audio_buffer_t buffer { channels, nullptr, 2, 0, 0 };
        InputEvents none;
        OutputEvents out;

        clap_process_t block {};
        block.steady_time = -1;
        block.frames_count = 64;
        block.audio_inputs = &buffer;
        block.audio_outputs = &buffer;
        block.audio_inputs_count = 1;
        block.audio_outputs_count = 1;
        block.in_events = none.list();
        block.out_events = out.list();

        ASSERT_EQ (plugin->process (plugin, &block), CLAP_PROCESS_CONTINUE);

        const auto received = out.taken();
        const auto expected = gesture ("1", { 42.0 });
        EXPECT_TRUE (sameEvents (received, expected)) << "got " << describe (received);

        // What came out once does not come out again.
        ASSERT_EQ (plugin->process (plugin, &block), CLAP_PROCESS_CONTINUE);
        EXPECT_TRUE (out.taken().empty());

        plugin->stop_processing (plugin);
    }

    TEST_F (PluginSideChanges, TheHostsOwnChangesStayWithThePlugin)
    {
        InputEvents in;
        in.addValue (idOf ("4"), 77.0);
        OutputEvents out;

        const auto* params = static_cast<const clap_plugin_params_t*> (plugin->get_extension (plugin, ClapAbi::extParams));
        params->flush (plugin, in.list(), out.list());

        // The processor heard it (its parameter holds the value)...
        EXPECT_NEAR (processor->valueTreeState.getRawParameterValue ("4")->load(), 77.0f, 1e-3f);

        // ...and nothing went back to the host.
        host.pumpFor (100);
        EXPECT_TRUE (out.taken().empty());
        EXPECT_TRUE (host.flushedEvents.taken().empty());
    }

    //==============================================================================
    namespace
    {
        // A simulated unit on a loopback address of this process, and the
        // plug-in bound to it before each test.
        class ClapHostBypass : public InProcessPlugin
        {
        protected:
            void SetUp() override
            {
                using namespace DeviceLinkTest;

                TestSupport::SimulatedUnit::Options options;
                options.units = { { unitAddress, "HLV-CLAP-1", unitHttpPort, streamPort, "rate=20" } };
                options.maximumLifetimeSeconds = 240;
                ASSERT_TRUE (sim.start (options)) << sim.error();

                InProcessPlugin::SetUp();

                if (IsSkipped() || HasFatalFailure())
                    return;

                params = static_cast<const clap_plugin_params_t*> (plugin->get_extension (plugin, ClapAbi::extParams));
                ASSERT_NE (params, nullptr);

                for (uint32_t i = 0; i < params->count (plugin); ++i)
                {
                    clap_param_info_t info {};

                    if (params->get_info (plugin, i, &info) && (info.flags & CLAP_PARAM_IS_BYPASS) != 0)
                        bypassId = info.id;
                }

                ASSERT_NE (bypassId, ClapAbi::invalidId) << "no parameter is flagged as the bypass";

                // The editor the host opened lets the instance look for a unit.
                ASSERT_TRUE (host.pumpUntil ([this] { return DeviceLinkTest::isBoundTo (*processor, unitAddress); }, attemptMs + tickMs))
                    << "DEVICE_IP " << DeviceLinkTest::textOf (*processor, ids::DEVICE_IP);

                // The binding's own checks ask the unit for its stream port,
                // and what the unit says is written to the tree when it comes.
                // The tests park the instance only once those checks are done,
                // so that what the park cleared stays cleared.
                ASSERT_TRUE (host.pumpUntil ([this]
                {
                    return ! processor->isLinkCheckPending() && ! processor->isReconnectInFlight();
                }, slackMs));
                host.pumpFor (tickMs);
                ASSERT_TRUE (DeviceLinkTest::isBoundTo (*processor, unitAddress));

                ASSERT_TRUE (plugin->activate (plugin, 48000.0, 1, 512));
                active = true;
                host.pluginActive = true;
                ASSERT_TRUE (plugin->start_processing (plugin));
            }

            // One block as the host's audio thread runs it, with the bypass
            // set first when `bypassOn` has a value; true when the audio came
            // through unchanged.
            bool runBlock (std::optional<bool> bypassOn)
            {
                return TestSupport::runOffMessageThread ([this, bypassOn]
                {
                    InputEvents in;

                    if (bypassOn.has_value())
                        in.addValue (bypassId, *bypassOn ? 1.0 : 0.0);

                    std::vector<float> left (64), right (64);

                    for (size_t i = 0; i < left.size(); ++i)
                    {
                        left[i] = 0.01f * (float) i;
                        right[i] = -0.02f * (float) i;
                    }

                    const auto expectLeft = left, expectRight = right;
                    float* channels[2] = { left.data(), right.data() };
                    clap_audio_buffer_t buffer { channels, nullptr, 2, 0, 0 };
                    OutputEvents out;

                    clap_process_t block {};
                    block.steady_time = -1;
                    block.frames_count = 64;
                    block.audio_inputs = &buffer;
                    block.audio_outputs = &buffer;
                    block.audio_inputs_count = 1;
                    block.audio_outputs_count = 1;
                    block.in_events = in.list();
                    block.out_events = out.list();

                    passedThrough = plugin->process (plugin, &block) == CLAP_PROCESS_CONTINUE
                                    && left == expectLeft && right == expectRight;
                }, DeviceLinkTest::slackMs) && passedThrough;
            }

            std::vector<uint8_t> savedThroughTheHost()
            {
                std::vector<uint8_t> bytes;
                EXPECT_TRUE (saveState (plugin, bytes, 1 << 20));
                return bytes;
            }

            std::vector<uint8_t> processorState()
            {
                juce::MemoryBlock block;
                processor->getStateInformation (block);
                const auto* data = static_cast<const uint8_t*> (block.getData());
                return { data, data + block.getSize() };
            }

            static constexpr int tickMs = DeviceLinkTest::tickMs;
            static constexpr int attemptMs = DeviceLinkTest::attemptMs;
            static constexpr int slackMs = DeviceLinkTest::slackMs;

            TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (DeviceLinkTest::unitHttpPort) };
            const int streamPort = TestSupport::SimulatedUnit::freeUdpPort();
            const std::string unitAddress = TestSupport::SimulatedUnit::loopbackAddress (0);
            TestSupport::SimulatedUnit sim;   // stops after TearDown ended the instance that talks to it

            const clap_plugin_params_t* params = nullptr;
            clap_id bypassId = ClapAbi::invalidId;
            bool passedThrough = false;
        };
    } // namespace

    // The host's bypass parameter reaches the processor's bypassed path: the
    // instance lets go of its unit and leaves it alone while the host
    // bypasses it, and takes it back when the bypass ends. The audio passes
    // unchanged either way; the saved state stays the processor's own.
    TEST_F (ClapHostBypass, ReleasesTheUnitAndItsEndTakesItBack)
    {
        using namespace DeviceLinkTest;

        ASSERT_TRUE (runBlock (std::nullopt));
        EXPECT_FALSE (processor->isHostBypassed());

        ASSERT_TRUE (runBlock (true));
        EXPECT_TRUE (processor->isHostBypassed()) << "the block did not take the processor's bypassed path";
        ASSERT_TRUE (host.pumpUntil ([this] { return processor->isParked(); }, slackMs));
        const auto parkedAt = lastSeq (sim);

        EXPECT_EQ (textOf (*processor, ids::DEVICE_IP), "");
        EXPECT_EQ ((int) rootOf (*processor)[ids::DEVICE_PORT], 0);
        EXPECT_FALSE ((bool) rootOf (*processor)[ids::CONNECTION]);
        EXPECT_FALSE (processor->isUnitBound());

        double value = -1.0;
        ASSERT_TRUE (params->get_value (plugin, bypassId, &value));
        EXPECT_EQ (value, 1.0);

        // The host keeps calling process while it bypasses the plug-in.
        for (int block = 0; block < 4; ++block)
        {
            EXPECT_TRUE (runBlock (std::nullopt)) << "block " << block;
            host.pumpFor (tickMs / 2);
        }

        EXPECT_TRUE (processor->isParked());
        EXPECT_TRUE (trafficAt (sim, unitAddress, parkedAt).empty()) << "a parked instance sends nothing";
        EXPECT_EQ (savedThroughTheHost(), processorState());

        ASSERT_TRUE (runBlock (false));
        EXPECT_FALSE (processor->isHostBypassed());
        ASSERT_TRUE (host.pumpUntil ([this] { return ! processor->isParked(); }, slackMs));
        EXPECT_TRUE (host.pumpUntil ([this] { return isBoundTo (*processor, unitAddress); }, attemptMs + tickMs))
            << "the unit was not taken back";
        EXPECT_EQ (savedThroughTheHost(), processorState());

        plugin->stop_processing (plugin);
    }
} // namespace ClapTests
