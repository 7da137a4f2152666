// The built HalvoraV2.clap, loaded the way a CLAP host loads it (dlopen and
// the exported entry), driven through the interface by our own test host.

#include "tests/clap/ClapTestHost.h"
#include "tests/clap/XParentWindow.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <ostream>
#include <random>
#include <thread>

namespace ClapTests
{
    namespace
    {
        //==============================================================================
        // Keeps what the plug-in writes (settings, logs) in a folder of the
        // test's own; the module reads these variables when it runs.
        class PrivateUserFolders : public ::testing::Environment
        {
        public:
            // Runs once before any test in the binary, so every module load in the fixtures below
            // already sees these variables; createTempFile yields an unused name, which
            // createDirectory turns into the root folder.
            void SetUp() override
            {
                root = juce::File::createTempFile ("halvora-clap");
                root.createDirectory();

                // Each variable is overwritten (last argument 1) with its own subfolder of the
                // root, e.g. XDG_CONFIG_HOME with the "config" folder.
                for (const auto& [name, folder] : { std::pair { "HOME", "home" }, { "XDG_CONFIG_HOME", "config" },
                                                    { "XDG_DATA_HOME", "data" }, { "XDG_CACHE_HOME", "cache" },
                                                    { "XDG_STATE_HOME", "state" } })
                {
                    const auto path = root.getChildFile (folder);
                    path.createDirectory();
                    ::setenv (name, path.getFullPathName().toRawUTF8(), 1);
                }
            }

            // Deletes the whole folder tree after the last test, with whatever the plug-in wrote
            // into it.
            void TearDown() override { root.deleteRecursively(); }

        private:
            juce::File root;
        };

        // Registered during static initialisation, before the tests run; Google Test takes
        // ownership of the object.
        [[maybe_unused]] auto* const folders = ::testing::AddGlobalTestEnvironment (new PrivateUserFolders());

        //==============================================================================
        struct ExpectedParameter
        {
            // The parameter's text id, which idOf hashes into the number the host sees.
            const char* textId;
            const char* name;
            double minimum, maximum, defaultValue;
            bool stepped, automatable;
        };

        // Listed in the index order get_info must report, which is not the order of the text ids;
        // the ports test compares index i with entry i, so reordering breaks it.
        const ExpectedParameter expectedParameters[] = {
            { "2", "Pre-Delay", 0.0, 255.0, 0.0, false, true },
            { "4", "Density", 0.0, 255.0, 0.0, false, true },
            { "6", "Mix", 0.0, 255.0, 0.0, false, true },
            { "1", "Input", 0.0, 255.0, 0.0, false, true },
            { "3", "Size", 0.0, 255.0, 0.0, false, true },
            { "5", "Decay", 0.0, 255.0, 0.0, false, true },
            { "7", "Brightness", 0.0, 255.0, 0.0, false, true },
            { "0", "Bypass", 0.0, 1.0, 0.0, true, true },
            { "hlv_style_green", "Device Style (Green)", 0.0, 1.0, 1.0, true, false },
        };

        // The same ids the VST3 wrapper derives from the text ids.
        clap_id idOf (const char* textId)
        {
            // The String's hash is reinterpreted as unsigned and its top bit cleared, so every id
            // lies in 0 to 0x7fffffff, whatever the sign of the hash.
            return static_cast<clap_id> (static_cast<juce::uint32> (juce::String (textId).hashCode()) & 0x7fffffffu);
        }

        // The host's bypass, after the nine: the processor has none of its
        // own, so the adapter adds it under the VST3 wrapper's id ("byps").
        constexpr clap_id hostBypassId = 0x62797073;

        constexpr double sampleRate = 48000.0;
        // The largest block activate allows; the biggest pass-through case uses exactly this many
        // frames.
        constexpr uint32_t maxBlock = 4096;

        //==============================================================================
        // A created and initialised plug-in on a loaded module; destroyed
        // (deactivated first) at the end.
        class Instance
        {
        public:
            // With no factory or a failed create, plugin stays null and ok() is false; the
            // destructor then does nothing.
            Instance (const LoadedModule& module, TestHost& hostToUse) : host (hostToUse)
            {
                if (const auto* factory = module.factory())
                    plugin = factory->create_plugin (factory, host.host(), "example.korvane.halvorav2");

                if (plugin != nullptr)
                {
                    // The host learns of the plug-in before init, so callbacks made during init
                    // already find it.
                    host.setPlugin (plugin);
                    initialised = plugin->init (plugin);
                }
            }

            ~Instance()
            {
                if (plugin == nullptr)
                    return;

                // Order matters: an active plug-in is deactivated before the host lets go of it
                // and before destroy.
                deactivate();
                host.setPlugin (nullptr);
                plugin->destroy (plugin);
            }

            bool ok() const { return plugin != nullptr && initialised; }

            bool activate()
            {
                // Minimum 1 frame, maximum maxBlock; the result is remembered so the destructor
                // deactivates only what really became active.
                active = plugin->activate (plugin, sampleRate, 1, maxBlock);
                host.pluginActive = active;
                return active;
            }

            void deactivate()
            {
                // Prevents a second deactivate without a new activate.
                if (! active)
                    return;

                plugin->deactivate (plugin);
                active = false;
                host.pluginActive = false;
            }

            double value (const char* textId) const
            {
                // Starts as NaN, so a failed get_value leaves a value that equals no expected
                // number and fails the comparison.
                double v = std::nan ("");
                PluginExtensions (plugin).params->get_value (plugin, idOf (textId), &v);
                return v;
            }

            // Sets values the way a host does while the plug-in is inactive.
            void setInactive (const std::vector<std::pair<const char*, double>>& values)
            {
                // Values go through flush with no process call, as a host does while inactive;
                // events the plug-in sends back are dropped.
                InputEvents in;

                for (const auto& [id, v] : values)
                    in.addValue (idOf (id), v);

                OutputEvents out;
                PluginExtensions (plugin).params->flush (plugin, in.list(), out.list());
            }

            const clap_plugin_t* plugin = nullptr;

        private:
            TestHost& host;
            bool initialised = false;
            bool active = false;
        };

        //==============================================================================
        // The host's audio thread: random stereo blocks through process(),
        // every output sample compared with its input bit for bit.
        class AudioRunner
        {
        public:
            AudioRunner (const clap_plugin_t* pluginToRun, uint32_t blockSize, bool inPlace)
                : plugin (pluginToRun), frames (blockSize), sameBuffers (inPlace)
            {
            }

            // Joins the worker, so it never keeps running after the runner is gone.
            ~AudioRunner() { stop(); }

            void start()
            {
                // Call at most once: assigning to a thread that is still joinable ends the
                // program.
                worker = std::thread ([this] { run(); });
            }

            void stop()
            {
                // The flag is cleared before joining, so the loop ends at its next check, within
                // one block and one sleep.
                keepGoing = false;

                if (worker.joinable())
                    worker.join();
            }

            // One block on the calling thread, with these input events.
            bool processOnce (const InputEvents& in, OutputEvents& out, clap_process_status& status)
            {
                // Fresh buffers each block, so nothing left from the last block can pass as this
                // one's output.
                std::vector<float> left (frames), right (frames), outLeft (frames), outRight (frames);
                fill (left);
                fill (right);
                // The copies are taken before process, so an in-place run is still compared
                // against untouched input.
                const auto expectLeft = left, expectRight = right;

                float* inputs[2] = { left.data(), right.data() };
                // In place, the output pointers are the input buffers themselves.
                float* outputs[2] = { sameBuffers ? left.data() : outLeft.data(), sameBuffers ? right.data() : outRight.data() };

                // Garbage where the output goes: the plug-in must overwrite it.
                if (! sameBuffers)
                {
                    std::fill (outLeft.begin(), outLeft.end(), 12345.0f);
                    std::fill (outRight.begin(), outRight.end(), -6789.0f);
                }

                // Two channels of 32-bit data, no 64-bit data, latency 0 and no constant channels.
                clap_audio_buffer_t inputBuffer { inputs, nullptr, 2, 0, 0 };
                clap_audio_buffer_t outputBuffer { outputs, nullptr, 2, 0, 0 };

                // Value-initialised, so every field not set below, such as the transport, is zero
                // or null.
                clap_process_t block {};
                block.steady_time = steadyTime;
                block.frames_count = frames;
                block.audio_inputs = &inputBuffer;
                block.audio_outputs = &outputBuffer;
                block.audio_inputs_count = 1;
                block.audio_outputs_count = 1;
                block.in_events = in.list();
                block.out_events = out.list();

                status = plugin->process (plugin, &block);
                // Steady time advances by the block length, so 64-frame blocks run at 0, 64, 128
                // and so on.
                steadyTime += frames;

                // Compared by bytes, not with ==, so -0.0 turning into 0.0 or a flushed denormal
                // counts as a mismatch.
                return std::memcmp (outputs[0], expectLeft.data(), frames * sizeof (float)) == 0
                       && std::memcmp (outputs[1], expectRight.data(), frames * sizeof (float)) == 0;
            }

            // Atomic because the test thread reads them while the worker writes them; events is
            // used only by the worker.
            std::atomic<int> blocks { 0 };
            std::atomic<int> mismatches { 0 };
            OutputEvents events;

        private:
            void run()
            {
                // One empty event list shared by every runner; it is only read.
                static const InputEvents none;

                // A refused start counts as one mismatch and leaves blocks at 0.
                if (! plugin->start_processing (plugin))
                {
                    ++mismatches;
                    return;
                }

                // Bounded: the test stops it long before this.
                for (int i = 0; i < 200000 && keepGoing; ++i)
                {
                    clap_process_status status = CLAP_PROCESS_ERROR;

                    // A block counts as failed when its samples differ or when process reports an
                    // error.
                    if (! processOnce (none, events, status) || status == CLAP_PROCESS_ERROR)
                        ++mismatches;

                    ++blocks;
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                }

                plugin->stop_processing (plugin);
            }

            void fill (std::vector<float>& samples)
            {
                // A new distribution on each call draws from the one generator, whose fixed seed
                // makes every run produce the same samples.
                std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);

                for (auto& s : samples)
                    s = distribution (random);

                // Values a careless copy or conversion would change.
                if (samples.size() > 2)
                {
                    // Only for blocks of three or more frames; the 1-frame case carries neither
                    // special value.
                    samples[0] = std::numeric_limits<float>::denorm_min();
                    samples[1] = -0.0f;
                }
            }

            const clap_plugin_t* plugin;
            const uint32_t frames;
            const bool sameBuffers;
            int64_t steadyTime = 0;
            std::mt19937 random { 20261212 };
            std::atomic<bool> keepGoing { true };
            std::thread worker;
        };

        //==============================================================================
        class ClapModule : public ::testing::Test
        {
        protected:
            // Each test loads the module afresh and gets a host with default options.
            LoadedModule module { builtModulePath() };
            TestHost host { {} };
        };
    } // namespace

    //==============================================================================
    TEST_F (ClapModule, ExportsOnlyTheEntryAndCanBeInitialisedRepeatedly)
    {
        ASSERT_TRUE (module.loaded()) << module.error();

        const auto& entry = module.getEntry();
        EXPECT_EQ (entry.clap_version.major, 1u);
        EXPECT_EQ (entry.clap_version.minor, 2u);
        // The CLAP version the entry reports must be exactly 1.2.7.
        EXPECT_EQ (entry.clap_version.revision, 7u);

        // Nothing of the product or of JUCE leaks out of the module.
        for (const auto* hidden : { "createPluginFilter", "_ZN4juce14MessageManager11getInstanceEv", "_ZN11HalvoraClap9entryInitEPKc" })
            EXPECT_EQ (::dlsym (module.handle(), hidden), nullptr) << hidden;

        // A scan initialises and releases the module more than once.
        for (int round = 0; round < 3; ++round)
        {
            // Each round must succeed and give a factory again after the previous deinit.
            ASSERT_TRUE (entry.init (builtModulePath().c_str()));
            ASSERT_NE (module.factory(), nullptr);
            entry.deinit();
        }

        EXPECT_EQ (entry.get_factory ("clap.no-such-factory"), nullptr);
        // An unknown factory id and a null id both yield no factory.
        EXPECT_EQ (entry.get_factory (nullptr), nullptr);
    }

    TEST_F (ClapModule, DescribesOneReverbEffect)
    {
        ASSERT_TRUE (module.loaded()) << module.error();
        const auto* factory = module.factory();
        ASSERT_NE (factory, nullptr);
        ASSERT_EQ (factory->get_plugin_count (factory), 1u);
        // Index 1 is past the single plug-in and yields no descriptor.
        EXPECT_EQ (factory->get_plugin_descriptor (factory, 1), nullptr);

        const auto* d = factory->get_plugin_descriptor (factory, 0);
        ASSERT_NE (d, nullptr);
        EXPECT_EQ (d->clap_version.major, 1u);
        EXPECT_STREQ (d->id, "example.korvane.halvorav2");
        EXPECT_STREQ (d->name, "HalvoraV2");
        EXPECT_STREQ (d->vendor, "Korvane");
        EXPECT_STREQ (d->version, "2.2.1");
        EXPECT_STREQ (d->url, "https://korvane.example");
        EXPECT_STREQ (d->description, "Remote control for the Halvora hardware reverb");

        std::vector<std::string> features;

        // Reads up to the null terminator, at most 32 entries.
        for (auto* const* f = d->features; f != nullptr && *f != nullptr && features.size() < 32; ++f)
            features.emplace_back (*f);

        EXPECT_NE (std::find (features.begin(), features.end(), "audio-effect"), features.end());
        EXPECT_NE (std::find (features.begin(), features.end(), "reverb"), features.end());
        EXPECT_EQ (std::find (features.begin(), features.end(), "instrument"), features.end());

        // Only the module's own id creates a plug-in; another id or null gives none.
        EXPECT_EQ (factory->create_plugin (factory, host.host(), "example.korvane.other"), nullptr);
        EXPECT_EQ (factory->create_plugin (factory, host.host(), nullptr), nullptr);
    }

    TEST_F (ClapModule, OffersStereoPortsNoLatencyTheNineParametersAndTheHostBypass)
    {
        ASSERT_TRUE (module.loaded()) << module.error();
        Instance instance (module, host);
        ASSERT_TRUE (instance.ok());

        const PluginExtensions ext (instance.plugin);
        ASSERT_NE (ext.audioPorts, nullptr);
        ASSERT_NE (ext.params, nullptr);
        ASSERT_NE (ext.state, nullptr);
        ASSERT_NE (ext.latency, nullptr);
        ASSERT_NE (ext.gui, nullptr);
        // The plug-in has no note ports, so that extension is not offered.
        EXPECT_EQ (instance.plugin->get_extension (instance.plugin, "clap.note-ports"), nullptr);

        for (const bool isInput : { true, false })
        {
            SCOPED_TRACE (isInput ? "input" : "output");
            ASSERT_EQ (ext.audioPorts->count (instance.plugin, isInput), 1u);
            clap_audio_port_info_t info {};
            ASSERT_TRUE (ext.audioPorts->get (instance.plugin, 0, isInput, &info));
            EXPECT_EQ (info.channel_count, 2u);
            EXPECT_STREQ (info.port_type, "stereo");
            EXPECT_STREQ (info.name, isInput ? "Input" : "Output");
            EXPECT_NE (info.flags & CLAP_AUDIO_PORT_IS_MAIN, 0u);
            EXPECT_EQ (info.in_place_pair, 0u);
            EXPECT_FALSE (ext.audioPorts->get (instance.plugin, 1, isInput, &info));
        }

        EXPECT_EQ (ext.latency->get (instance.plugin), 0u);

        // The nine listed parameters plus the host bypass, ten in all.
        ASSERT_EQ (ext.params->count (instance.plugin), std::size (expectedParameters) + 1);
        std::set<clap_id> ids;

        for (uint32_t i = 0; i < std::size (expectedParameters); ++i)
        {
            const auto& expected = expectedParameters[i];
            SCOPED_TRACE (expected.name);
            clap_param_info_t info {};
            ASSERT_TRUE (ext.params->get_info (instance.plugin, i, &info));
            EXPECT_EQ (info.id, idOf (expected.textId));
            EXPECT_STREQ (info.name, expected.name);
            EXPECT_STREQ (info.module, "");
            EXPECT_EQ (info.min_value, expected.minimum);
            EXPECT_EQ (info.max_value, expected.maximum);
            EXPECT_EQ (info.default_value, expected.defaultValue);
            EXPECT_EQ ((info.flags & CLAP_PARAM_IS_STEPPED) != 0, expected.stepped);
            EXPECT_EQ ((info.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0, expected.automatable);
            // None of the nine carries the bypass, read-only or hidden flag; only the added tenth
            // is a bypass.
            EXPECT_EQ (info.flags & (CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_READONLY | CLAP_PARAM_IS_HIDDEN), 0u);
            // Each value right after init equals its default.
            EXPECT_EQ (instance.value (expected.textId), expected.defaultValue);
            ids.insert (info.id);
        }

        // All nine ids are distinct, so no two text ids hash alike.
        EXPECT_EQ (ids.size(), std::size (expectedParameters));

        // The host's bypass comes last, flagged as the one a host merges
        // with its own bypass button.
        clap_param_info_t info {};
        ASSERT_TRUE (ext.params->get_info (instance.plugin, 9, &info));
        EXPECT_EQ (info.id, hostBypassId);
        // The bypass id collides with none of the nine.
        EXPECT_EQ (ids.count (info.id), 0u);
        EXPECT_STREQ (info.name, "Bypass");
        EXPECT_EQ (info.flags, (clap_param_info_flags) (CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE));
        EXPECT_EQ (info.min_value, 0.0);
        EXPECT_EQ (info.max_value, 1.0);
        EXPECT_EQ (info.default_value, 0.0);
        double v = -1.0;
        ASSERT_TRUE (ext.params->get_value (instance.plugin, hostBypassId, &v));
        EXPECT_EQ (v, 0.0);

        // Index 10 is past the end, and id 12345 belongs to no parameter.
        EXPECT_FALSE (ext.params->get_info (instance.plugin, 10, &info));
        EXPECT_FALSE (ext.params->get_value (instance.plugin, 12345u, &v));
    }

    TEST_F (ClapModule, ValuesTravelAsTextAndBack)
    {
        ASSERT_TRUE (module.loaded()) << module.error();
        Instance instance (module, host);
        ASSERT_TRUE (instance.ok());
        const auto* params = PluginExtensions (instance.plugin).params;

        struct Case
        {
            clap_id id;
            double value;
            const char* text;
        };

        // Continuous parameters show two decimals; stepped ones, the host bypass included, show On
        // or Off.
        const Case cases[] = {
            { idOf ("2"), 0.0, "0.00" },    { idOf ("2"), 127.5, "127.50" }, { idOf ("5"), 255.0, "255.00" },
            { idOf ("7"), 12.34, "12.34" }, { idOf ("0"), 1.0, "On" },       { idOf ("0"), 0.0, "Off" },
            { idOf ("hlv_style_green"), 1.0, "On" },
            { hostBypassId, 1.0, "On" },    { hostBypassId, 0.0, "Off" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::to_string (c.id) + " " + c.text);
            char buffer[CLAP_NAME_SIZE] {};
            ASSERT_TRUE (params->value_to_text (instance.plugin, c.id, c.value, buffer, sizeof (buffer)));
            EXPECT_STREQ (buffer, c.text);

            double back = -1.0;
            ASSERT_TRUE (params->text_to_value (instance.plugin, c.id, buffer, &back));
            // Read back within 1e-4, which is enough for values given to two decimals.
            EXPECT_NEAR (back, c.value, 1e-4);
        }

        // A short buffer still ends in NUL, inside its capacity.
        char tiny[4];
        // Filled with 'x' first so a missing terminator would show: four bytes hold "127" and the
        // NUL, which cuts "127.50".
        std::memset (tiny, 'x', sizeof (tiny));
        ASSERT_TRUE (params->value_to_text (instance.plugin, idOf ("2"), 127.5, tiny, sizeof (tiny)));
        EXPECT_STREQ (tiny, "127");

        // Values outside the range are shown at the range's end.
        char buffer[64] {};
        // 999 lies above Size's range of 0 to 255.
        ASSERT_TRUE (params->value_to_text (instance.plugin, idOf ("3"), 999.0, buffer, sizeof (buffer)));
        EXPECT_STREQ (buffer, "255.00");

        double ignored = 0.0;
        // Fails for id 42, which no parameter has, for a NaN value, and for empty or null text.
        EXPECT_FALSE (params->value_to_text (instance.plugin, 42u, 1.0, buffer, sizeof (buffer)));
        EXPECT_FALSE (params->value_to_text (instance.plugin, idOf ("3"), std::nan (""), buffer, sizeof (buffer)));
        EXPECT_FALSE (params->text_to_value (instance.plugin, idOf ("3"), "", &ignored));
        EXPECT_FALSE (params->text_to_value (instance.plugin, idOf ("3"), nullptr, &ignored));
    }

    TEST_F (ClapModule, HostEventsInProcessSetValuesInTheirOrder)
    {
        ASSERT_TRUE (module.loaded()) << module.error();
        Instance instance (module, host);
        ASSERT_TRUE (instance.ok());
        ASSERT_TRUE (instance.activate());
        ASSERT_TRUE (instance.plugin->start_processing (instance.plugin));

        InputEvents in;
        // Both values for Size fall in the same block; the one at time 5 is applied after the one
        // at time 0.
        in.addValue (idOf ("3"), 10.0, 0);
        in.addValue (idOf ("3"), 200.25, 5);   // later in the block: wins
        in.addValue (idOf ("0"), 1.0, 7);
        // An unknown id is skipped without failing the block.
        in.addValue (4242u, 77.0, 8);          // no such parameter

        // Not of the core space: must be skipped although its type reads as a value.
        clap_event_param_value_t foreign {};
        // The header fields are size, time, space id, type and flags; space 3 is not the core
        // space 0, so the value 99 for Decay must not apply, as checked below.
        foreign.header = { sizeof (foreign), 9, 3, CLAP_EVENT_PARAM_VALUE, 0 };
        foreign.param_id = idOf ("5");
        foreign.value = 99.0;
        std::vector<uint8_t> bytes (sizeof (foreign));
        std::memcpy (bytes.data(), &foreign, sizeof (foreign));
        in.addRaw (bytes);

        // Claims to be shorter than a value event: must not be read as one.
        clap_event_param_value_t truncated = foreign;
        // The size is the header plus four bytes, less than a value event; time 10 keeps the list
        // in time order after the foreign event at 9.
        truncated.header = { sizeof (clap_event_header_t) + 4, 10, 0, CLAP_EVENT_PARAM_VALUE, 0 };
        // Reuses the same byte vector, so the bytes beyond the claimed size are still there; only
        // the header says they are not part of the event.
        std::memcpy (bytes.data(), &truncated, sizeof (truncated));
        in.addRaw (bytes);

        AudioRunner audio (instance.plugin, 64, false);
        OutputEvents out;
        clap_process_status status = CLAP_PROCESS_ERROR;
        EXPECT_TRUE (audio.processOnce (in, out, status));
        EXPECT_EQ (status, CLAP_PROCESS_CONTINUE);

        EXPECT_NEAR (instance.value ("3"), 200.25, 1e-4);
        EXPECT_EQ (instance.value ("0"), 1.0);
        // Decay stays at its default 0, so neither raw event was applied.
        EXPECT_EQ (instance.value ("5"), 0.0);

        // The host's own changes never come back to it as the plug-in's.
        host.pumpFor (200);
        // pumpFor gives the host's loop time to deliver anything queued; neither the block's out
        // events nor host flushes may carry a change.
        EXPECT_TRUE (out.snapshot().empty());
        EXPECT_TRUE (host.flushedEvents.snapshot().empty());

        instance.plugin->stop_processing (instance.plugin);
    }

    // The host's bypass is the host's own setting: it passes the audio
    // unchanged, never comes back as the plug-in's change, and does not
    // travel with the plug-in's saved state (the host keeps it with its
    // project).
    TEST_F (ClapModule, TheHostBypassIsTheHostsOwnSetting)
    {
        ASSERT_TRUE (module.loaded()) << module.error();
        std::vector<uint8_t> saved;

        {
            Instance instance (module, host);
            ASSERT_TRUE (instance.ok());
            const auto* params = PluginExtensions (instance.plugin).params;

            ASSERT_TRUE (instance.activate());
            ASSERT_TRUE (instance.plugin->start_processing (instance.plugin));
            // Runs in place with 256 frames on the test thread; the runner's own thread is never
            // started.
            AudioRunner audio (instance.plugin, 256, true);
            OutputEvents out;

            // Ends with bypass on, so the state saved below is taken while bypassed.
            for (const double bypass : { 1.0, 0.0, 1.0 })
            {
                SCOPED_TRACE ("bypass " + std::to_string (bypass));
                InputEvents in;
                in.addValue (hostBypassId, bypass);
                clap_process_status status = CLAP_PROCESS_ERROR;
                EXPECT_TRUE (audio.processOnce (in, out, status));
                EXPECT_EQ (status, CLAP_PROCESS_CONTINUE);

                double value = -1.0;
                ASSERT_TRUE (params->get_value (instance.plugin, hostBypassId, &value));
                // The host bypass reports what the host last set: 1, then 0, then 1.
                EXPECT_EQ (value, bypass);
            }

            instance.plugin->stop_processing (instance.plugin);
            instance.deactivate();
            host.pumpFor (100);
            EXPECT_TRUE (out.snapshot().empty());
            EXPECT_TRUE (host.flushedEvents.snapshot().empty());

            // Saved while still bypassed, with up to 1 << 20 bytes per call.
            ASSERT_TRUE (saveState (instance.plugin, saved, 1 << 20));

            // Inactive, the host sets it through a flush.
            InputEvents off;
            off.addValue (hostBypassId, 0.0);
            OutputEvents ignored;
            params->flush (instance.plugin, off.list(), ignored.list());
            double value = -1.0;
            ASSERT_TRUE (params->get_value (instance.plugin, hostBypassId, &value));
            EXPECT_EQ (value, 0.0);
        }

        // A project saved while bypassed opens with the plug-in's bypass off:
        // the host, not the plug-in's state, brings its own setting back.
        Instance restored (module, host);
        ASSERT_TRUE (restored.ok());
        ASSERT_TRUE (loadState (restored.plugin, saved, 1 << 20));
        double value = -1.0;
        ASSERT_TRUE (PluginExtensions (restored.plugin).params->get_value (restored.plugin, hostBypassId, &value));
        // Reads 0 although the saved plug-in had bypass 1 at the time of saving.
        EXPECT_EQ (value, 0.0);
    }

    TEST_F (ClapModule, FlushWhileInactiveSetsValuesAtOnce)
    {
        ASSERT_TRUE (module.loaded()) << module.error();
        Instance instance (module, host);
        ASSERT_TRUE (instance.ok());

        // Input and the style switch take their values; Mix at -20 lies below the range of 0 to
        // 255, and Density gets NaN.
        instance.setInactive ({ { "1", 64.5 }, { "hlv_style_green", 0.0 }, { "6", -20.0 }, { "4", std::nan ("") } });

        EXPECT_NEAR (instance.value ("1"), 64.5, 1e-4);
        EXPECT_EQ (instance.value ("hlv_style_green"), 0.0);
        EXPECT_EQ (instance.value ("6"), 0.0);   // limited to the range
        EXPECT_EQ (instance.value ("4"), 0.0);   // not a number: ignored
    }

    TEST_F (ClapModule, CallsOutOfOrderFailCleanly)
    {
        ASSERT_TRUE (module.loaded()) << module.error();
        Instance instance (module, host);
        ASSERT_TRUE (instance.ok());

        AudioRunner audio (instance.plugin, 32, false);
        InputEvents none;
        OutputEvents out;
        clap_process_status status = CLAP_PROCESS_CONTINUE;
        // The plug-in was never activated, so process must report an error; the result of the
        // sample comparison is ignored.
        audio.processOnce (none, out, status);
        EXPECT_EQ (status, CLAP_PROCESS_ERROR);
        // Each of these fails: start before activate, a second init, sample rate 0, and a minimum
        // of 512 frames above a maximum of 1.
        EXPECT_FALSE (instance.plugin->start_processing (instance.plugin));
        EXPECT_FALSE (instance.plugin->init (instance.plugin));
        EXPECT_FALSE (instance.plugin->activate (instance.plugin, 0.0, 1, 512));
        EXPECT_FALSE (instance.plugin->activate (instance.plugin, sampleRate, 512, 1));

        ASSERT_TRUE (instance.plugin->activate (instance.plugin, sampleRate, 1, 512));
        // A second activate while already active fails.
        EXPECT_FALSE (instance.plugin->activate (instance.plugin, sampleRate, 1, 512));

        // Destroyed while still active (the Instance does not know it is).
    }

    TEST_F (ClapModule, StateMovesBetweenInstancesByteForByte)
    {
        ASSERT_TRUE (module.loaded()) << module.error();
        std::vector<uint8_t> saved;

        {
            Instance first (module, host);
            ASSERT_TRUE (first.ok());
            first.setInactive ({ { "2", 33.33 }, { "5", 250.0 }, { "0", 1.0 }, { "hlv_style_green", 0.0 } });
            ASSERT_TRUE (saveState (first.plugin, saved, 7));   // the host takes 7 bytes a call
            // More than 8 bytes shows the save took more than one 7-byte call.
            ASSERT_GT (saved.size(), 8u);
        }

        // The processor's own block: a JUCE XML state block of type "HLV".
        const auto xml = std::string (saved.begin(), saved.end());
        // The saved bytes are searched as text for the root element's opening tag.
        EXPECT_NE (xml.find ("<HLV"), std::string::npos);

        Instance second (module, host);
        ASSERT_TRUE (second.ok());
        // Cleared first, so only rescans asked for by this load are counted.
        host.rescans.clear();
        ASSERT_TRUE (loadState (second.plugin, saved, 5));   // ...and gives 5 bytes a call
        // The load must ask the host to rescan values.
        EXPECT_NE (std::find (host.rescans.begin(), host.rescans.end(), (uint32_t) CLAP_PARAM_RESCAN_VALUES), host.rescans.end());

        EXPECT_NEAR (second.value ("2"), 33.33, 1e-4);
        EXPECT_EQ (second.value ("5"), 250.0);
        EXPECT_EQ (second.value ("0"), 1.0);
        EXPECT_EQ (second.value ("hlv_style_green"), 0.0);

        std::vector<uint8_t> again;
        ASSERT_TRUE (saveState (second.plugin, again, 1 << 20));
        // Saving the loaded instance again gives exactly the same bytes.
        EXPECT_EQ (again, saved);

        // The loaded values came from the host: nothing goes back to it.
        host.pumpFor (100);
        EXPECT_TRUE (host.flushedEvents.snapshot().empty());
    }

    TEST_F (ClapModule, ABrokenStateChangesNothing)
    {
        ASSERT_TRUE (module.loaded()) << module.error();
        std::vector<uint8_t> saved;

        {
            Instance source (module, host);
            ASSERT_TRUE (source.ok());
            source.setInactive ({ { "3", 99.0 } });
            ASSERT_TRUE (saveState (source.plugin, saved, 1 << 20));
        }

        Instance target (module, host);
        ASSERT_TRUE (target.ok());

        // The first half of a valid state; the cast makes the offset a signed iterator distance.
        const std::vector<uint8_t> truncated (saved.begin(), saved.begin() + (long) saved.size() / 2);
        // Three hundred copies of a single byte, no state at all.
        const std::vector<uint8_t> garbage (300, 0x5a);

        EXPECT_FALSE (loadState (target.plugin, truncated, 16));
        EXPECT_FALSE (loadState (target.plugin, garbage, 16));
        // An empty stream fails as well.
        EXPECT_FALSE (loadState (target.plugin, {}, 16));
        EXPECT_FALSE (loadState (target.plugin, saved, 16, (long long) saved.size() - 3));   // read error near the end

        // After four failed loads Size still has its default 0, so none of them applied part of a
        // state.
        EXPECT_EQ (target.value ("3"), 0.0);
        // The complete state still loads afterwards, at 16 bytes per call.
        ASSERT_TRUE (loadState (target.plugin, saved, 16));
        EXPECT_EQ (target.value ("3"), 99.0);
    }

    //==============================================================================
    struct BlockCase
    {
        uint32_t frames;
        bool inPlace;
    };

    // Google Test calls this to print the parameter in failure messages, e.g. "7 frames" or "64
    // frames, in place".
    void PrintTo (const BlockCase& c, std::ostream* out)
    {
        *out << c.frames << " frames" << (c.inPlace ? ", in place" : "");
    }

    // The ClapModule fixture's module and host, parameterised by BlockCase.
    class ClapPassThrough : public ClapModule, public ::testing::WithParamInterface<BlockCase>
    {
    };

    TEST_P (ClapPassThrough, AudioPassesBitExact)
    {
        ASSERT_TRUE (module.loaded()) << module.error();
        Instance instance (module, host);
        ASSERT_TRUE (instance.ok());
        ASSERT_TRUE (instance.activate());
        ASSERT_TRUE (instance.plugin->start_processing (instance.plugin));

        AudioRunner audio (instance.plugin, GetParam().frames, GetParam().inPlace);
        InputEvents none;
        OutputEvents out;

        // Eight blocks, so steady time and the sample generator move on between compared blocks.
        for (int i = 0; i < 8; ++i)
        {
            clap_process_status status = CLAP_PROCESS_ERROR;
            EXPECT_TRUE (audio.processOnce (none, out, status)) << "block " << i;
            EXPECT_EQ (status, CLAP_PROCESS_CONTINUE);
        }

        instance.plugin->stop_processing (instance.plugin);
    }

    // Names each case from its frame count and buffer layout, e.g. "511Separate" or "4096InPlace".
    INSTANTIATE_TEST_SUITE_P (BlockSizes, ClapPassThrough,
                              ::testing::Values (BlockCase { 1, false }, BlockCase { 7, false }, BlockCase { 64, true },
                                                 BlockCase { 511, false }, BlockCase { 4096, true }),
                              [] (const ::testing::TestParamInfo<BlockCase>& p) { return std::to_string (p.param.frames) + (p.param.inPlace ? "InPlace" : "Separate"); });

    //==============================================================================
    // How the host runs the plug-in's message loop: its descriptors, a timer
    // of its own, or neither (the plug-in's own message thread).
    struct LoopCase
    {
        const char* name;
        // Passed to TestHost as it stands; EmbedsTheEditorAtItsSizeWhileAudioRuns reads its
        // offerFdSupport and offerTimerSupport flags.
        TestHost::Options options;
    };

    void PrintTo (const LoopCase& c, std::ostream* out)
    {
        *out << c.name;
    }

    std::string loopName (const ::testing::TestParamInfo<LoopCase>& p)
    {
        return p.param.name;
    }

    // HostDescriptors sets both flags, HostTimer only the second, OwnMessageThread neither.
    const LoopCase loopCases[] = {
        { "HostDescriptors", { true, true } },
        { "HostTimer", { false, true } },
        { "OwnMessageThread", { false, false } },
    };

    class ClapEditor : public ::testing::TestWithParam<LoopCase>
    {
    protected:
        void SetUp() override
        {
            // A non-empty text from displayProblem skips the test, with that text as the reason.
            if (const auto problem = displayProblem(); ! problem.empty())
                GTEST_SKIP() << problem;
        }

        LoadedModule module { builtModulePath() };
        // GetParam can be used in a member initialiser because the parameter is fixed before the
        // fixture is built.
        TestHost host { GetParam().options };
    };

    TEST_P (ClapEditor, EmbedsTheEditorAtItsSizeWhileAudioRuns)
    {
        ASSERT_TRUE (module.loaded()) << module.error();
        Instance instance (module, host);
        ASSERT_TRUE (instance.ok());

        // When descriptors are offered, the plug-in must register at least one; with only a timer
        // offered, it registers exactly one timer; with neither, nothing is checked.
        if (GetParam().options.offerFdSupport)
        {
            EXPECT_FALSE (host.registeredFds().empty());
        }
        else if (GetParam().options.offerTimerSupport)
        {
            EXPECT_EQ (host.registeredTimers(), 1);
        }

        ASSERT_TRUE (instance.activate());
        AudioRunner audio (instance.plugin, 128, false);
        // Audio runs on the runner's thread through the whole editor test; its counts are checked
        // at the end.
        audio.start();

        const auto* gui = PluginExtensions (instance.plugin).gui;
        ASSERT_NE (gui, nullptr);
        EXPECT_TRUE (gui->is_api_supported (instance.plugin, "x11", false));
        // Only embedded x11 windows are accepted: a floating x11 window and wayland are refused.
        EXPECT_FALSE (gui->is_api_supported (instance.plugin, "x11", true));
        EXPECT_FALSE (gui->is_api_supported (instance.plugin, "wayland", false));

        const char* api = nullptr;
        bool floating = true;
        ASSERT_TRUE (gui->get_preferred_api (instance.plugin, &api, &floating));
        EXPECT_STREQ (api, "x11");
        EXPECT_FALSE (floating);

        // Larger than the editor's 1140 by 246, so the child window can be checked at its own
        // size.
        XParentWindow parent (1400, 400);
        ASSERT_TRUE (parent.isOpen());

        // Two rounds show that an editor can be created again after destroy.
        for (int round = 0; round < 2; ++round)
        {
            SCOPED_TRACE ("editor " + std::to_string (round + 1));
            ASSERT_TRUE (gui->create (instance.plugin, "x11", false));
            EXPECT_TRUE (gui->set_scale (instance.plugin, 1.0));

            uint32_t width = 0, height = 0;
            ASSERT_TRUE (gui->get_size (instance.plugin, &width, &height));
            EXPECT_EQ (width, 1140u);
            EXPECT_EQ (height, 246u);

            clap_window_t window {};
            window.api = "x11";
            window.x11 = parent.id();
            ASSERT_TRUE (gui->set_parent (instance.plugin, &window));
            EXPECT_TRUE (gui->show (instance.plugin));

            // Pumps the host loop until the parent has exactly one mapped child of the editor's
            // size, or until the limit of 10000 runs out.
            const bool shown = host.pumpUntil ([&]
            {
                const auto children = parent.children();
                return children.size() == 1 && children[0].mapped && children[0].width == 1140 && children[0].height == 246;
            }, 10000);
            EXPECT_TRUE (shown) << "the editor's window did not appear in the host's window at 1140 x 246";

            host.pumpFor (200);
            gui->destroy (instance.plugin);

            // After destroy, the child window must leave the parent within the same limit.
            EXPECT_TRUE (host.pumpUntil ([&] { return parent.children().empty(); }, 10000))
                << "the editor's window outlived destroy()";
        }

        host.pumpFor (100);
        // Stopped before the counts are read; at least one block must have run, and every block
        // must have been bit-exact.
        audio.stop();
        EXPECT_GT (audio.blocks.load(), 0);
        EXPECT_EQ (audio.mismatches.load(), 0);
        instance.deactivate();
    }

    INSTANTIATE_TEST_SUITE_P (MessageLoops, ClapEditor, ::testing::ValuesIn (loopCases), loopName);

    //==============================================================================
    class ClapReload : public ::testing::TestWithParam<LoopCase>
    {
    };

    // A host that scans or reopens projects loads and unloads the module many
    // times: nothing of ours may stay behind, neither threads nor descriptors,
    // and the module must really leave the process.
    TEST_P (ClapReload, TwentyLoadsLeaveNoThreadNorDescriptorBehind)
    {
        const auto path = builtModulePath();
        // -1 marks counts not yet taken.
        int threadsBefore = -1, descriptorsBefore = -1;

        for (int cycle = 0; cycle < 20; ++cycle)
        {
            SCOPED_TRACE ("cycle " + std::to_string (cycle + 1));

            {
                // Host and module are made anew each cycle; leaving the block destroys them after
                // the instance, the module first and then the host.
                TestHost cycleHost (GetParam().options);
                LoadedModule module (path);
                ASSERT_TRUE (module.loaded()) << module.error();

                {
                    Instance instance (module, cycleHost);
                    ASSERT_TRUE (instance.ok());
                    ASSERT_TRUE (instance.activate());
                    AudioRunner audio (instance.plugin, 256, false);
                    InputEvents in;
                    // A different value each cycle, e.g. 15 for cycle index 3.
                    in.addValue (idOf ("2"), 5.0 * cycle);
                    OutputEvents out;
                    clap_process_status status = CLAP_PROCESS_ERROR;
                    EXPECT_TRUE (audio.processOnce (in, out, status));
                    cycleHost.pumpFor (20);
                }

                // The first cycle's own start-up (the process's first dlopen
                // of the system libraries) is not ours to count.
                if (cycle == 0)
                    continue;
            }

            // Reached only from the second cycle on, since cycle 0 continues first; RTLD_NOLOAD
            // returns null unless the library is still resident, so a handle means the module did
            // not leave.
            ASSERT_EQ (::dlopen (path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module stayed loaded";

            // Counts are taken once, after the second cycle, and the 18 cycles after it must not
            // raise them.
            if (threadsBefore < 0)
            {
                threadsBefore = countThreads();
                descriptorsBefore = countOpenDescriptors();
            }
        }

        // Threads that were told to end may take a moment to leave the task list.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);

        // Polls every 10 ms until the thread count is back down or five seconds have passed.
        while (countThreads() > threadsBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        EXPECT_EQ (countThreads(), threadsBefore);
        // Descriptors get no grace period and must match at once.
        EXPECT_EQ (countOpenDescriptors(), descriptorsBefore);
    }

    INSTANTIATE_TEST_SUITE_P (MessageLoops, ClapReload, ::testing::ValuesIn (loopCases), loopName);
} // namespace ClapTests
