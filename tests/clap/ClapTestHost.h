#pragma once

// A small CLAP host for the tests, on the same interface declarations as the
// adapter. It loads the built module the way a host does (dlopen, dlsym of
// clap_entry), offers the host side of the extensions the adapter uses, and
// runs a main-thread loop of its own: registered descriptors and timers,
// request_callback, and a flush when the plug-in asks for one while inactive.

#include "plugin/clap/ClapAbi.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ClapTests
{
    // The built .clap, as the build tells it to the tests.
    std::string builtModulePath();

    //==============================================================================
    // One loaded module: dlopen, then the entry's init; the destructor calls
    // deinit and dlclose.
    class LoadedModule
    {
    public:
        explicit LoadedModule (const std::string& path);
        ~LoadedModule();

        LoadedModule (const LoadedModule&) = delete;
        LoadedModule& operator= (const LoadedModule&) = delete;

        bool loaded() const noexcept { return entry != nullptr && initialised; }
        const std::string& error() const noexcept { return failure; }

        const clap_plugin_entry_t& getEntry() const { return *entry; }
        const clap_plugin_factory_t* factory() const;
        void* handle() const noexcept { return library; }

    private:
        void* library = nullptr;
        const clap_plugin_entry_t* entry = nullptr;
        bool initialised = false;
        std::string failure;
    };

    //==============================================================================
    // One event the plug-in pushed to the host.
    struct OutputEvent
    {
        uint16_t type = 0;
        clap_id id = 0;
        double value = 0.0;
    };

    class InputEvents
    {
    public:
        InputEvents();

        void addValue (clap_id id, double value, uint32_t time = 0);
        void addRaw (const std::vector<uint8_t>& bytes);   // any header and body, as given
        const clap_input_events_t* list() const noexcept { return &events; }

    private:
        std::vector<std::vector<uint8_t>> storage;
        clap_input_events_t events {};
    };

    class OutputEvents
    {
    public:
        OutputEvents();

        const clap_output_events_t* list() const noexcept { return &events; }

        // Thread-safe copies of what arrived, in order.
        std::vector<OutputEvent> taken();
        std::vector<OutputEvent> snapshot();

    private:
        std::mutex lock;
        std::vector<OutputEvent> received;
        clap_output_events_t events {};
    };

    //==============================================================================
    class TestHost
    {
    public:
        struct Options
        {
            bool offerFdSupport = true;
            bool offerTimerSupport = true;
        };

        explicit TestHost (Options options);
        ~TestHost();

        TestHost (const TestHost&) = delete;
        TestHost& operator= (const TestHost&) = delete;

        const clap_host_t* host() const noexcept { return &clapHost; }

        // The plug-in the main-thread loop calls back.
        void setPlugin (const clap_plugin_t* plugin) { current = plugin; }

        // Runs the main-thread loop: descriptors, timers, callbacks and
        // flushes the plug-in asked for. Bounded by `timeoutMs`.
        bool pumpUntil (const std::function<bool()>& done, int timeoutMs);
        void pumpFor (int durationMs);

        // The host flushes an inactive plug-in itself when asked to; what
        // those flushes bring out lands here.
        OutputEvents flushedEvents;

        std::atomic<int> flushRequests { 0 };
        std::atomic<int> callbackRequests { 0 };
        std::atomic<int> dirtyMarks { 0 };
        std::atomic<int> resizeRequests { 0 };
        std::vector<uint32_t> rescans;   // main thread only
        std::set<int> registeredFds() const;
        int registeredTimers() const;

        // Whether the plug-in is active; set by the tests that activate it.
        std::atomic<bool> pluginActive { false };

    private:
        static TestHost& from (const clap_host_t* host);
        const void* extension (const char* id) const;
        void serviceOnce (int waitMs);

        Options options;
        clap_host_t clapHost {};
        const clap_plugin_t* current = nullptr;

        clap_host_params_t paramsExt {};
        clap_host_state_t stateExt {};
        clap_host_gui_t guiExt {};
        clap_host_latency_t latencyExt {};
        clap_host_timer_support_t timerExt {};
        clap_host_posix_fd_support_t fdExt {};

        mutable std::mutex lock;
        std::map<int, clap_posix_fd_flags_t> fds;
        struct Timer
        {
            uint32_t periodMs = 0;
            std::chrono::steady_clock::time_point due;
        };
        std::map<clap_id, Timer> timers;
        clap_id nextTimerId = 1;
        std::atomic<bool> callbackPending { false };
        std::atomic<bool> flushPending { false };
        std::thread::id mainThread;
    };

    //==============================================================================
    // Extensions of a created plug-in, looked up once.
    struct PluginExtensions
    {
        explicit PluginExtensions (const clap_plugin_t* plugin);

        const clap_plugin_audio_ports_t* audioPorts = nullptr;
        const clap_plugin_params_t* params = nullptr;
        const clap_plugin_state_t* state = nullptr;
        const clap_plugin_latency_t* latency = nullptr;
        const clap_plugin_gui_t* gui = nullptr;
        const clap_plugin_timer_support_t* timer = nullptr;
        const clap_plugin_posix_fd_support_t* fd = nullptr;
    };

    // Saves a plug-in's state through a stream that takes at most
    // `chunkBytes` per call.
    bool saveState (const clap_plugin_t* plugin, std::vector<uint8_t>& bytes, size_t chunkBytes);

    // Loads state through a stream that gives at most `chunkBytes` per call;
    // `failAfterBytes` >= 0 makes it report a read error once that many
    // bytes went out.
    bool loadState (const clap_plugin_t* plugin, const std::vector<uint8_t>& bytes, size_t chunkBytes,
                    long long failAfterBytes = -1);

    // Threads and open descriptors of this process (/proc/self).
    int countThreads();
    int countOpenDescriptors();
} // namespace ClapTests
