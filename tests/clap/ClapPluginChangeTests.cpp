// Changes the plug-in makes itself (the unit's state, the user's knob, the
// style switch) reaching the host as output events. The adapter runs inside
// the test process here, on the product library the test links, so that the
// test can reach the processor behind the interface: through the editor the
// host opened, as the user would.

#include "plugin/clap/ClapModule.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/clap/ClapTestHost.h"
#include "tests/clap/XParentWindow.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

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
        class PluginSideChanges : public ::testing::Test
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
} // namespace ClapTests
