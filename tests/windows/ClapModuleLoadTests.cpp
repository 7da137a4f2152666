// The Windows HalvoraV2.clap loaded the way a Windows host loads it:
// LoadLibrary, clap_entry by name, one instance driven through the interface
// on this (the host's main) thread, its editor embedded in a window of ours
// through the win32 window API while this thread pumps window messages.

#include <gtest/gtest.h>

#include "plugin/clap/ClapAbi.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace
{
    // The module in the build tree. The build ran on Linux: under Wine its
    // folders are on drive Z:.
    std::string modulePathUtf8()
    {
        // HALVORA_WINDOWS_CLAP_PATH is a Linux path from the build, and Wine shows the Linux root
        // as Z:. For example, "/out/HalvoraV2.clap" becomes "Z:\out\HalvoraV2.clap".
        std::string path = HALVORA_WINDOWS_CLAP_PATH;

        if (! path.empty() && path[0] == '/')
            path = "Z:" + path;

        for (auto& c : path)
            if (c == '/')
                c = '\\';

        return path;
    }

    std::wstring modulePath()
    {
        const std::string utf8 = modulePathUtf8();
        // With -1 as the source length, the count includes the terminating null. The buffer is
        // sized to hold it, and the resize below trims it, so "Z:\a" gives a length of 5 and a
        // wstring of 4 characters.
        const int length = MultiByteToWideChar (CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
        std::wstring wide ((size_t) length, L'\0');
        MultiByteToWideChar (CP_UTF8, 0, utf8.c_str(), -1, wide.data(), length);
        wide.resize ((size_t) length - 1);
        return wide;
    }

    // Dispatches this thread's window messages for a while: the module's
    // messages arrive here, as they would in a host's own loop.
    void pumpMessages (DWORD forMs)
    {
        // GetTickCount64 does not wrap in a test's lifetime. Each pass drains every queued message
        // before sleeping, so the wait can run past forMs by one drain plus 5 ms.
        const auto until = GetTickCount64() + forMs;

        while (GetTickCount64() < until)
        {
            MSG message;

            while (PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
            {
                TranslateMessage (&message);
                DispatchMessageW (&message);
            }

            Sleep (5);
        }
    }

    // A host that offers no extension: no timers, no descriptors.
    const clap_host_t plainHost {
        ClapAbi::version, nullptr, "Halvora Windows loader", "Halvora tests", "", "1.0",
        [] (const clap_host_t*, const char*) -> const void* { return nullptr; },
        [] (const clap_host_t*) {},
        [] (const clap_host_t*) {},
        [] (const clap_host_t*) {},
    };

    // noEvents reports an empty input list, so noEvent is never asked for an index. dropEvent
    // accepts whatever the plugin pushes and keeps none of it.
    uint32_t noEvents (const clap_input_events_t*) { return 0; }
    const clap_event_header_t* noEvent (const clap_input_events_t*, uint32_t) { return nullptr; }
    bool dropEvent (const clap_output_events_t*, const clap_event_header_t*) { return true; }

    // Each test gets a fresh load: the module, its entry and one initialised instance. TearDown
    // undoes them in the reverse order.
    class ClapOnWindows : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // A failed ASSERT in SetUp only ends SetUp, and gtest still runs TearDown. That is why
            // TearDown checks each member before undoing it.
            library = LoadLibraryW (modulePath().c_str());
            ASSERT_NE (library, nullptr) << "LoadLibrary failed: " << GetLastError();

            entry = reinterpret_cast<const clap_plugin_entry_t*> (GetProcAddress (library, "clap_entry"));
            ASSERT_NE (entry, nullptr);
            ASSERT_TRUE (ClapAbi::isCompatible (entry->clap_version));
            ASSERT_TRUE (entry->init (modulePathUtf8().c_str()));
            // This is set only after init returned true, so deinit is never called on an entry
            // whose init failed or never ran.
            entryInitialised = true;

            const auto* factory = static_cast<const clap_plugin_factory_t*> (entry->get_factory (ClapAbi::pluginFactoryId));
            ASSERT_NE (factory, nullptr);
            // The factory must hold exactly one plugin, and descriptor 0's id is the one
            // instantiated.
            ASSERT_EQ (factory->get_plugin_count (factory), 1u);
            const auto* descriptor = factory->get_plugin_descriptor (factory, 0);
            ASSERT_NE (descriptor, nullptr);

            plugin = factory->create_plugin (factory, &plainHost, descriptor->id);
            ASSERT_NE (plugin, nullptr);
            ASSERT_TRUE (plugin->init (plugin));
        }

        void TearDown() override
        {
            if (plugin != nullptr)
                plugin->destroy (plugin);

            // What the instance left for the message loop runs before the
            // module goes.
            pumpMessages (100);

            if (entryInitialised)
                entry->deinit();

            if (library != nullptr)
                EXPECT_TRUE (FreeLibrary (library));
        }

        // The result is null when the plugin does not offer the id. The caller must name the
        // struct type that belongs to that id.
        template <typename Extension>
        const Extension* extension (const char* id) const
        {
            return static_cast<const Extension*> (plugin->get_extension (plugin, id));
        }

        HMODULE library = nullptr;
        const clap_plugin_entry_t* entry = nullptr;
        bool entryInitialised = false;
        const clap_plugin_t* plugin = nullptr;
    };

    TEST_F (ClapOnWindows, OffersTheParametersAndPassesAudioBitExact)
    {
        const auto* params = extension<clap_plugin_params_t> (ClapAbi::extParams);
        ASSERT_NE (params, nullptr);
        // The unit's nine controls and the host's bypass.
        EXPECT_EQ (params->count (plugin), 10u);

        // The instance is activated at 48 kHz with 1 to 512 frames per block, and every block
        // below uses the maximum.
        constexpr uint32_t frames = 512;
        ASSERT_TRUE (plugin->activate (plugin, 48000.0, 1, frames));
        ASSERT_TRUE (plugin->start_processing (plugin));

        // The vectors own the samples, and the pointer arrays give each clap buffer its
        // array-of-channel-pointers layout. The outputs start at zero, so a plugin that writes
        // nothing fails the comparison.
        std::array<std::vector<float>, 2> input, output;
        std::array<float*, 2> inputChannels {}, outputChannels {};

        for (size_t c = 0; c < 2; ++c)
        {
            input[c].resize (frames);
            output[c].assign (frames, 0.0f);
            inputChannels[c] = input[c].data();
            outputChannels[c] = output[c].data();
        }

        const clap_input_events_t inEvents { nullptr, noEvents, noEvent };
        const clap_output_events_t outEvents { nullptr, dropEvent };
        // Two channels, zero latency and a constant_mask of 0 mean no channel is marked constant.
        // data64 is null, so only 32-bit samples are offered.
        const clap_audio_buffer_t inBuffer { inputChannels.data(), nullptr, 2, 0, 0 };
        clap_audio_buffer_t outBuffer { outputChannels.data(), nullptr, 2, 0, 0 };

        // Each sample is (k - 1000) / 1000 for some k in 0..2000, which is -1.0 to 1.0 in steps of
        // 0.001. At i = 0, 97, 194 and so on it is also scaled by 1e-40, which puts any non-zero
        // value below float's smallest normal.
        for (int block = 0; block < 8; ++block)
        {
            // Values no gain or smoothing would leave alone, denormals included.
            for (size_t c = 0; c < 2; ++c)
                for (uint32_t i = 0; i < frames; ++i)
                    input[c][i] = (float) ((int) ((i * 7919u + (uint32_t) block * 104729u + c * 31u) % 2001u) - 1000) / 1000.0f
                                  * (i % 97 == 0 ? 1.0e-40f : 1.0f);

            clap_process_t process {};
            // steady_time counts frames since the start, so block 3 begins at 1536.
            process.steady_time = (int64_t) block * frames;
            process.frames_count = frames;
            process.audio_inputs = &inBuffer;
            process.audio_outputs = &outBuffer;
            process.audio_inputs_count = 1;
            process.audio_outputs_count = 1;
            process.in_events = &inEvents;
            process.out_events = &outEvents;

            // memcmp compares bytes, so a denormal flushed to zero, or -0.0 written as 0.0, counts
            // as a difference.
            EXPECT_EQ (plugin->process (plugin, &process), CLAP_PROCESS_CONTINUE) << "block " << block;

            for (size_t c = 0; c < 2; ++c)
                EXPECT_EQ (std::memcmp (input[c].data(), output[c].data(), frames * sizeof (float)), 0)
                    << "block " << block << ", channel " << c;
        }

        // Processing stops before deactivation, mirroring the activate-then-start order.
        plugin->stop_processing (plugin);
        plugin->deactivate (plugin);
    }

    TEST_F (ClapOnWindows, EmbedsTheEditorInAWin32Window)
    {
        const auto* gui = extension<clap_plugin_gui_t> (ClapAbi::extGui);
        ASSERT_NE (gui, nullptr);

        // Only an embedded win32 window is accepted: X11 is refused, and so is a floating win32
        // window.
        EXPECT_TRUE (gui->is_api_supported (plugin, ClapAbi::windowApiWin32, false));
        EXPECT_FALSE (gui->is_api_supported (plugin, ClapAbi::windowApiX11, false));
        EXPECT_FALSE (gui->is_api_supported (plugin, ClapAbi::windowApiWin32, true));

        const char* preferred = nullptr;
        bool floating = true;
        ASSERT_TRUE (gui->get_preferred_api (plugin, &preferred, &floating));
        EXPECT_STREQ (preferred, ClapAbi::windowApiWin32);
        EXPECT_FALSE (floating);

        // A refused create must leave the instance able to create with win32 right after.
        EXPECT_FALSE (gui->create (plugin, ClapAbi::windowApiX11, false));
        ASSERT_TRUE (gui->create (plugin, ClapAbi::windowApiWin32, false));

        uint32_t width = 0, height = 0;
        ASSERT_TRUE (gui->get_size (plugin, &width, &height));
        EXPECT_GT (width, 100u);
        EXPECT_GT (height, 100u);

        // The parent is made larger than the editor, so the size checked below is the editor's own
        // and not one forced by the parent.
        const HWND parent = CreateWindowExW (0, L"STATIC", L"Halvora host window", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                             0, 0, (int) width + 40, (int) height + 80, nullptr, nullptr,
                                             GetModuleHandleW (nullptr), nullptr);
        ASSERT_NE (parent, nullptr);

        clap_window_t window {};
        window.api = ClapAbi::windowApiWin32;
        window.win32 = parent;

        EXPECT_TRUE (gui->set_parent (plugin, &window));
        EXPECT_TRUE (gui->show (plugin));
        // The module's window messages for creating and showing the editor are dispatched on this
        // thread only while it pumps.
        pumpMessages (500);

        // The editor is a child window of ours, at the size it reported.
        const HWND child = GetWindow (parent, GW_CHILD);
        // The STATIC parent has no children of its own, so its top child is taken to be the
        // editor.
        ASSERT_NE (child, nullptr);
        RECT bounds {};
        ASSERT_TRUE (GetClientRect (child, &bounds));
        EXPECT_EQ ((uint32_t) (bounds.right - bounds.left), width);
        EXPECT_EQ ((uint32_t) (bounds.bottom - bounds.top), height);
        EXPECT_TRUE (IsWindowVisible (child));

        // Hiding must leave the child in place but not visible. Destroying must remove it from the
        // parent before the parent itself is destroyed.
        EXPECT_TRUE (gui->hide (plugin));
        pumpMessages (100);
        EXPECT_FALSE (IsWindowVisible (child));

        gui->destroy (plugin);
        pumpMessages (200);
        EXPECT_EQ (GetWindow (parent, GW_CHILD), nullptr);

        DestroyWindow (parent);
    }
} // namespace
