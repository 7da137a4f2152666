/*
 * Implements the host side of a CLAP test harness. LoadedModule opens a shared library, resolves
 * clap_entry, runs its init and hands out the plug-in factory. InputEvents and OutputEvents back
 * the CLAP event lists with vectors, and their C callbacks reach the owning object through the ctx
 * pointer. TestHost fills a clap_host_t and its extension tables with lambdas that find the
 * TestHost through host_data, record requests in counters and flags, and keep descriptor and timer
 * registrations under one mutex. pumpUntil repeatedly calls serviceOnce, which waits on the
 * registered descriptors, fires due timers, runs a requested main-thread callback and flushes an
 * inactive plug-in, all against the plug-in given to setPlugin. saveState and loadState drive the
 * state extension through chunked streams.
 */
#include "tests/clap/ClapTestHost.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <utility>

namespace ClapTests
{
    std::string builtModulePath()
    {
        // HALVORA_CLAP_PATH must be defined as a string literal when this file is compiled, or the
        // file does not build.
        return HALVORA_CLAP_PATH;
    }

    //==============================================================================
    LoadedModule::LoadedModule (const std::string& path)
    {
        // RTLD_NOW resolves every symbol at open time, so unresolved symbols fail here rather than
        // partway through a test; RTLD_LOCAL keeps the module's symbols out of the global symbol
        // namespace.
        library = ::dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);

        if (library == nullptr)
        {
            // dlerror describes only the most recent failure, so it is read straight after dlopen;
            // a null result falls back to a fixed message.
            const char* why = ::dlerror();
            failure = why != nullptr ? why : "dlopen failed";
            return;
        }

        // clap_entry is a data symbol, so the address dlsym returns is the entry struct itself,
        // not a function to call.
        entry = static_cast<const clap_plugin_entry_t*> (::dlsym (library, "clap_entry"));

        if (entry == nullptr)
        {
            failure = "no clap_entry";
            return;
        }

        // A missing init counts as failure; initialised then stays false, so the destructor never
        // calls deinit on an entry that was not initialised.
        initialised = entry->init != nullptr && entry->init (path.c_str());

        if (! initialised)
            failure = "init returned false";
    }

    LoadedModule::~LoadedModule()
    {
        // deinit runs only after a successful init, and before dlclose so the entry's code is
        // still mapped while it runs.
        if (initialised && entry->deinit != nullptr)
            entry->deinit();

        if (library != nullptr)
            ::dlclose (library);
    }

    const clap_plugin_factory_t* LoadedModule::factory() const
    {
        if (entry == nullptr || entry->get_factory == nullptr)
            return nullptr;

        // Returns whatever the entry hands back for the factory id, without checking it, or null
        // when the entry or get_factory is missing.
        return static_cast<const clap_plugin_factory_t*> (entry->get_factory (ClapAbi::pluginFactoryId));
    }

    //==============================================================================
    InputEvents::InputEvents()
    {
        // The lambdas capture nothing, so they convert to C function pointers; ctx is their only
        // route back to this object. The list refers to the object by address, so the object must
        // stay where it is while a plug-in uses its list.
        events.ctx = this;
        events.size = [] (const clap_input_events_t* list) -> uint32_t
        {
            return static_cast<uint32_t> (static_cast<const InputEvents*> (list->ctx)->storage.size());
        };
        events.get = [] (const clap_input_events_t* list, uint32_t index) -> const clap_event_header_t*
        {
            const auto& stored = static_cast<const InputEvents*> (list->ctx)->storage;
            // An index past the end gives null instead of reading outside storage; each stored
            // buffer begins with the event header.
            return index < stored.size() ? reinterpret_cast<const clap_event_header_t*> (stored[index].data()) : nullptr;
        };
    }

    void InputEvents::addValue (clap_id id, double value, uint32_t time)
    {
        // The struct is zeroed first; -1 for note_id, port_index, channel and key is the CLAP
        // wildcard, so the value applies to every note, port, channel and key.
        clap_event_param_value_t event {};
        event.header.size = sizeof (event);
        event.header.time = time;
        event.header.space_id = ClapAbi::coreEventSpace;
        event.header.type = CLAP_EVENT_PARAM_VALUE;
        event.param_id = id;
        event.note_id = -1;
        event.port_index = -1;
        event.channel = -1;
        event.key = -1;
        event.value = value;

        // Each event is kept in its own byte buffer, so events of different sizes share one vector
        // and get can return a pointer to each header.
        std::vector<uint8_t> bytes (sizeof (event));
        std::memcpy (bytes.data(), &event, sizeof (event));
        storage.push_back (std::move (bytes));
    }

    void InputEvents::addRaw (const std::vector<uint8_t>& bytes)
    {
        // Room for a whole header even when the event claims to be shorter.
        auto padded = bytes;
        // For example, a 4-byte input is zero-padded up to sizeof(clap_event_param_value_t), while
        // header.size keeps whatever the caller wrote.
        padded.resize (std::max (padded.size(), sizeof (clap_event_param_value_t)), 0);
        storage.push_back (std::move (padded));
    }

    OutputEvents::OutputEvents()
    {
        events.ctx = this;
        events.try_push = [] (const clap_output_events_t* list, const clap_event_header_t* header) -> bool
        {
            auto& self = *static_cast<OutputEvents*> (list->ctx);

            // Null and events too short to hold a header are refused, and the plug-in sees the
            // push fail.
            if (header == nullptr || header->size < sizeof (clap_event_header_t))
                return false;

            OutputEvent event;
            event.type = header->type;

            // Only value and gesture events have their id and value copied out, and only when the
            // declared size covers the body being copied; any other type is still recorded with
            // its type alone and id and value at 0.
            if (header->type == CLAP_EVENT_PARAM_VALUE && header->size >= sizeof (clap_event_param_value_t))
            {
                clap_event_param_value_t value;
                std::memcpy (&value, header, sizeof (value));
                event.id = value.param_id;
                event.value = value.value;
            }
            else if ((header->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || header->type == CLAP_EVENT_PARAM_GESTURE_END)
                     && header->size >= sizeof (clap_event_param_gesture_t))
            {
                clap_event_param_gesture_t gesture;
                std::memcpy (&gesture, header, sizeof (gesture));
                event.id = gesture.param_id;
            }

            // The lock covers only the append, so pushes from one thread and taken or snapshot on
            // another do not overlap.
            const std::lock_guard<std::mutex> guard (self.lock);
            self.received.push_back (event);
            return true;
        };
    }

    std::vector<OutputEvent> OutputEvents::taken()
    {
        const std::lock_guard<std::mutex> guard (lock);
        // taken returns every event so far and leaves the list empty, so two calls never return
        // the same event; snapshot copies and keeps them.
        return std::exchange (received, {});
    }

    std::vector<OutputEvent> OutputEvents::snapshot()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return received;
    }

    //==============================================================================
    TestHost::TestHost (Options optionsToUse) : options (optionsToUse), mainThread (std::this_thread::get_id())
    {
        // host_data carries this, and from() casts it back in every callback; the TestHost must
        // therefore outlive any use of the host pointer.
        clapHost.clap_version = ClapAbi::version;
        clapHost.host_data = this;
        clapHost.name = "Halvora CLAP test host";
        clapHost.vendor = "Korvane";
        clapHost.url = "https://korvane.example";
        clapHost.version = "1.0";
        clapHost.get_extension = [] (const clap_host_t* h, const char* id) { return from (h).extension (id); };
        clapHost.request_restart = [] (const clap_host_t*) {};
        // request_process only raises flushPending, so serviceOnce answers it exactly like a flush
        // request.
        clapHost.request_process = [] (const clap_host_t* h) { from (h).flushPending = true; };
        clapHost.request_callback = [] (const clap_host_t* h)
        {
            // The counter keeps every request for the tests; the pending flag is cleared by
            // serviceOnce when it runs the callback.
            ++from (h).callbackRequests;
            from (h).callbackPending = true;
        };

        paramsExt.rescan = [] (const clap_host_t* h, clap_param_rescan_flags flags) { from (h).rescans.push_back (flags); };
        paramsExt.clear = [] (const clap_host_t*, clap_id, clap_param_clear_flags) {};
        paramsExt.request_flush = [] (const clap_host_t* h)
        {
            ++from (h).flushRequests;
            from (h).flushPending = true;
        };

        stateExt.mark_dirty = [] (const clap_host_t* h) { ++from (h).dirtyMarks; };

        guiExt.resize_hints_changed = [] (const clap_host_t*) {};
        // Every resize request is counted and granted, though no window changes size here.
        guiExt.request_resize = [] (const clap_host_t* h, uint32_t, uint32_t)
        {
            ++from (h).resizeRequests;
            return true;
        };
        guiExt.request_show = [] (const clap_host_t*) { return false; };
        guiExt.request_hide = [] (const clap_host_t*) { return false; };
        guiExt.closed = [] (const clap_host_t*, bool) {};

        latencyExt.changed = [] (const clap_host_t*) {};

        timerExt.register_timer = [] (const clap_host_t* h, uint32_t periodMs, clap_id* id)
        {
            auto& self = from (h);

            // Registration is refused off the thread that constructed the TestHost and when id is
            // null.
            if (id == nullptr || std::this_thread::get_id() != self.mainThread)
                return false;

            const std::lock_guard<std::mutex> guard (self.lock);
            *id = self.nextTimerId++;
            // A period of 0 is raised to 1 ms; due starts at now, so the next serviceOnce fires
            // the new timer at once.
            self.timers[*id] = { std::max<uint32_t> (periodMs, 1), std::chrono::steady_clock::now() };
            return true;
        };
        timerExt.unregister_timer = [] (const clap_host_t* h, clap_id id)
        {
            auto& self = from (h);
            const std::lock_guard<std::mutex> guard (self.lock);
            return self.timers.erase (id) == 1;
        };

        fdExt.register_fd = [] (const clap_host_t* h, int fd, clap_posix_fd_flags_t flags)
        {
            auto& self = from (h);

            // The interface allows this on the main thread only.
            if (std::this_thread::get_id() != self.mainThread)
                return false;

            const std::lock_guard<std::mutex> guard (self.lock);
            // emplace leaves an existing entry untouched, so registering the same fd twice returns
            // false and keeps the first flags.
            return self.fds.emplace (fd, flags).second;
        };
        fdExt.modify_fd = [] (const clap_host_t* h, int fd, clap_posix_fd_flags_t flags)
        {
            auto& self = from (h);
            const std::lock_guard<std::mutex> guard (self.lock);
            auto it = self.fds.find (fd);

            // Flags change only for a descriptor already registered.
            if (it == self.fds.end())
                return false;

            it->second = flags;
            return true;
        };
        fdExt.unregister_fd = [] (const clap_host_t* h, int fd)
        {
            auto& self = from (h);
            const std::lock_guard<std::mutex> guard (self.lock);
            return self.fds.erase (fd) == 1;
        };
    }

    TestHost::~TestHost() = default;

    TestHost& TestHost::from (const clap_host_t* host)
    {
        return *static_cast<TestHost*> (host->host_data);
    }

    // Params, state, gui and latency are offered unconditionally; timer and fd support only when
    // Options enables them, so a test can run the plug-in without them. A null or unknown id gives
    // null.
    const void* TestHost::extension (const char* id) const
    {
        if (id == nullptr)
            return nullptr;

        const std::string name (id);

        if (name == ClapAbi::extParams)
            return &paramsExt;
        if (name == ClapAbi::extState)
            return &stateExt;
        if (name == ClapAbi::extGui)
            return &guiExt;
        if (name == ClapAbi::extLatency)
            return &latencyExt;
        if (name == ClapAbi::extTimerSupport && options.offerTimerSupport)
            return &timerExt;
        if (name == ClapAbi::extPosixFdSupport && options.offerFdSupport)
            return &fdExt;

        return nullptr;
    }

    std::set<int> TestHost::registeredFds() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        std::set<int> result;

        // Only descriptor numbers are reported, not their flags.
        for (const auto& [fd, flags] : fds)
            result.insert (fd);

        return result;
    }

    int TestHost::registeredTimers() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return static_cast<int> (timers.size());
    }

    void TestHost::serviceOnce (int waitMs)
    {
        std::vector<pollfd> polled;
        std::vector<std::pair<clap_id, bool>> dueTimers;
        // now is read once, so every timer's remaining time is measured from the same instant.
        const auto now = std::chrono::steady_clock::now();

        {
            const std::lock_guard<std::mutex> guard (lock);

            // CLAP read and write flags become POLLIN and POLLOUT; a descriptor registered with
            // neither is still polled with events 0, and poll still reports errors and hangups on
            // it.
            for (const auto& [fd, flags] : fds)
                polled.push_back ({ fd, static_cast<short> (((flags & CLAP_POSIX_FD_READ) != 0 ? POLLIN : 0)
                                                            | ((flags & CLAP_POSIX_FD_WRITE) != 0 ? POLLOUT : 0)), 0 });

            for (const auto& [id, timer] : timers)
            {
                const auto untilDue = std::chrono::duration_cast<std::chrono::milliseconds> (timer.due - now).count();
                // The wait is shortened to the nearest due timer, clamped between 0 and the
                // caller's wait: waitMs 5 and a timer due in 2 ms gives 2; an overdue timer gives
                // 0.
                waitMs = static_cast<int> (std::clamp<long long> (untilDue, 0, waitMs));
            }
        }

        // A pending callback or flush must not wait out poll's timeout.
        if (callbackPending || flushPending)
            waitMs = 0;

        ::poll (polled.data(), polled.size(), waitMs);

        // With no plug-in set the loop still waits, but dispatches nothing and leaves the pending
        // flags set.
        const auto* plugin = current;

        if (plugin == nullptr)
            return;

        // Only descriptors that reported something are passed on; error, hangup and invalid map to
        // CLAP_POSIX_FD_ERROR alongside any read or write bits.
        for (const auto& entry : polled)
        {
            if (entry.revents == 0)
                continue;

            clap_posix_fd_flags_t flags = 0;
            if ((entry.revents & POLLIN) != 0)
                flags |= CLAP_POSIX_FD_READ;
            if ((entry.revents & POLLOUT) != 0)
                flags |= CLAP_POSIX_FD_WRITE;
            if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                flags |= CLAP_POSIX_FD_ERROR;

            // The extension is looked up for each ready descriptor; if the plug-in offers none,
            // the readiness is dropped.
            if (const auto* ext = static_cast<const clap_plugin_posix_fd_support_t*> (plugin->get_extension (plugin, ClapAbi::extPosixFdSupport)))
                ext->on_fd (plugin, entry.fd, flags);
        }

        std::vector<clap_id> fire;

        {
            const std::lock_guard<std::mutex> guard (lock);
            // Due times are compared with a fresh clock reading taken after fd dispatch. A fired
            // timer's next due time counts from this reading, not from its old due time, so a late
            // pump fires each timer once instead of catching up on missed periods.
            const auto later = std::chrono::steady_clock::now();

            for (auto& [id, timer] : timers)
            {
                if (timer.due <= later)
                {
                    fire.push_back (id);
                    timer.due = later + std::chrono::milliseconds (timer.periodMs);
                }
            }
        }

        // on_timer runs outside the lock because register_timer and unregister_timer take the same
        // non-recursive mutex; holding it here would deadlock a plug-in that changes its timers
        // from within the callback.
        for (const auto id : fire)
            if (const auto* ext = static_cast<const clap_plugin_timer_support_t*> (plugin->get_extension (plugin, ClapAbi::extTimerSupport)))
                ext->on_timer (plugin, id);

        // exchange clears the flag before on_main_thread runs, so a request made during the
        // callback is kept for the next round.
        if (callbackPending.exchange (false))
            plugin->on_main_thread (plugin);

        // While pluginActive is true, the short-circuit leaves flushPending set, so the flush
        // waits until the plug-in is marked inactive and every round meanwhile polls with zero
        // wait.
        if (! pluginActive && flushPending.exchange (false))
        {
            // One empty input list, shared by every flush, supplies the inputs; whatever the
            // plug-in outputs lands in flushedEvents.
            static const InputEvents none;

            if (const auto* params = static_cast<const clap_plugin_params_t*> (plugin->get_extension (plugin, ClapAbi::extParams)))
                params->flush (plugin, none.list(), flushedEvents.list());
        }
    }

    bool TestHost::pumpUntil (const std::function<bool()>& done, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            // done is checked before every round and once more at the deadline, so a condition met
            // during the last round still counts as success.
            if (done())
                return true;

            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();

            if (remaining <= 0)
                return done();

            // Each round waits at most 5 ms so done is rechecked often: 12 ms left gives 5, 3 ms
            // left gives 3.
            serviceOnce (static_cast<int> (std::min<long long> (remaining, 5)));
        }
    }

    void TestHost::pumpFor (int durationMs)
    {
        // The condition never holds, so this only services the loop until the duration has passed.
        pumpUntil ([] { return false; }, durationMs);
    }

    //==============================================================================
    PluginExtensions::PluginExtensions (const clap_plugin_t* plugin)
    {
        // Each extension is looked up once; any the plug-in lacks stays null.
        const auto get = [plugin] (const char* id) { return plugin->get_extension (plugin, id); };
        audioPorts = static_cast<const clap_plugin_audio_ports_t*> (get (ClapAbi::extAudioPorts));
        params = static_cast<const clap_plugin_params_t*> (get (ClapAbi::extParams));
        state = static_cast<const clap_plugin_state_t*> (get (ClapAbi::extState));
        latency = static_cast<const clap_plugin_latency_t*> (get (ClapAbi::extLatency));
        gui = static_cast<const clap_plugin_gui_t*> (get (ClapAbi::extGui));
        timer = static_cast<const clap_plugin_timer_support_t*> (get (ClapAbi::extTimerSupport));
        fd = static_cast<const clap_plugin_posix_fd_support_t*> (get (ClapAbi::extPosixFdSupport));
    }

    //==============================================================================
    namespace
    {
        struct WriteTarget
        {
            std::vector<uint8_t>* bytes;
            size_t chunk;
        };

        // failAfter below zero disables the injected read error; position counts the bytes already
        // handed out.
        struct ReadSource
        {
            const std::vector<uint8_t>* bytes;
            size_t chunk;
            long long failAfter;
            size_t position = 0;
        };
    } // namespace

    bool saveState (const clap_plugin_t* plugin, std::vector<uint8_t>& bytes, size_t chunkBytes)
    {
        const PluginExtensions ext (plugin);
        WriteTarget target { &bytes, chunkBytes };
        clap_ostream_t stream {};
        stream.ctx = &target;
        stream.write = [] (const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t
        {
            auto& t = *static_cast<WriteTarget*> (s->ctx);
            // Takes at most chunk bytes and reports how many, so the plug-in has to loop: a
            // 10-byte write with chunk 4 appends 4 and returns 4. A chunk of 0 makes every write
            // return 0.
            const auto n = std::min<uint64_t> (size, t.chunk);
            const auto* from = static_cast<const uint8_t*> (buffer);
            t.bytes->insert (t.bytes->end(), from, from + n);
            return static_cast<int64_t> (n);
        };

        // Cleared first so the vector holds only this save; on failure it keeps whatever was
        // written before it. Without a state extension the result is false.
        bytes.clear();
        return ext.state != nullptr && ext.state->save (plugin, &stream);
    }

    bool loadState (const clap_plugin_t* plugin, const std::vector<uint8_t>& bytes, size_t chunkBytes, long long failAfterBytes)
    {
        const PluginExtensions ext (plugin);
        ReadSource source { &bytes, chunkBytes, failAfterBytes };
        clap_istream_t stream {};
        stream.ctx = &source;
        stream.read = [] (const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t
        {
            auto& src = *static_cast<ReadSource*> (s->ctx);

            // The limit is checked before each read, so a read can cross it: failAfter 6 with
            // chunk 4 gives 4, then 4, then -1 on every later call.
            if (src.failAfter >= 0 && src.position >= static_cast<size_t> (src.failAfter))
                return -1;

            // At the end of the data n is 0, which signals end of stream; a chunk of 0 also yields
            // 0 on every read.
            const auto n = std::min<uint64_t> ({ size, src.chunk, src.bytes->size() - src.position });

            if (n > 0)
                std::memcpy (buffer, src.bytes->data() + src.position, n);

            src.position += n;
            return static_cast<int64_t> (n);
        };

        return ext.state != nullptr && ext.state->load (plugin, &stream);
    }

    //==============================================================================
    namespace
    {
        // Names starting with a dot are skipped, which drops . and ..; a folder that cannot be
        // opened counts 0.
        int countEntries (const char* folder)
        {
            int count = 0;

            if (DIR* dir = ::opendir (folder))
            {
                while (const dirent* entry = ::readdir (dir))
                    if (entry->d_name[0] != '.')
                        ++count;

                ::closedir (dir);
            }

            return count;
        }
    } // namespace

    int countThreads()
    {
        // On Linux, /proc/self/task holds one entry per thread of the process.
        return countEntries ("/proc/self/task");
    }

    int countOpenDescriptors()
    {
        // The directory's own descriptor is counted while it is read.
        return countEntries ("/proc/self/fd") - 1;
    }
} // namespace ClapTests
