#pragma once

#include "plugin/clap/ClapAbi.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace HalvoraClap
{
    // What one plug-in instance offers the message loop: its host's main-thread
    // reactor (file descriptors, timers) when the host has one.
    struct HostLoopAccess
    {
        const clap_host_t* host = nullptr;
        const clap_host_posix_fd_support_t* fds = nullptr;
        const clap_host_timer_support_t* timers = nullptr;

        bool canDrive() const noexcept { return fds != nullptr || timers != nullptr; }

        // What this host currently has registered for us. Main thread.
        std::set<int> registeredFds;
        std::optional<clap_id> timerId;
    };

    // Runs JUCE's message loop inside a CLAP host, one per loaded module.
    //
    // When the host offers file-descriptor or timer support, its main thread
    // becomes JUCE's message thread: JUCE's descriptors (its message queue,
    // the X display) are registered with the host's reactor through one
    // instance, or a short host timer dispatches what is pending. Main-thread
    // calls then reach the processor and the editor directly.
    //
    // Without either, a thread of our own runs the loop, as JUCE's own plug-in
    // wrappers do on Linux, and main-thread calls that touch the processor's
    // message-thread objects lock the message manager first.
    class MessageLoop
    {
    public:
        // On the host's main thread, after JUCE has been initialised.
        explicit MessageLoop (bool hostDriven);
        ~MessageLoop();

        bool isHostDriven() const noexcept { return hostDriven; }

        // Instances whose host can drive the loop. The first one attached
        // carries the registrations; when it leaves, the next takes over.
        // Main thread.
        void attach (HostLoopAccess& access);
        void detach (HostLoopAccess& access);

        // The host's callbacks. Main thread.
        void onFd (int fd);
        void onTimer (const HostLoopAccess& access, clap_id timerId);

        // Brings the registrations up to date after JUCE changed its set of
        // descriptors from another thread. Main thread.
        void syncIfPending();

        // Holds JUCE's message thread still for a main-thread call when the
        // loop runs on our own thread; does nothing when the host drives it.
        class MainThreadScope
        {
        public:
            explicit MainThreadScope (const MessageLoop& loop);

        private:
            std::optional<juce::MessageManagerLock> lock;
        };

        static constexpr juce::uint32 timerPeriodMs = 15;

    private:
        class SharedThread;
        class DescriptorListener;

        void syncRegistrations();
        void releaseRegistrations (HostLoopAccess& access);
        void fdSetChanged();

        const bool hostDriven;
        std::unique_ptr<SharedThread> sharedThread;
        std::unique_ptr<DescriptorListener> descriptorListener;

        std::mutex driversLock;               // guards `drivers` for the listener's thread
        std::vector<HostLoopAccess*> drivers; // attach order; the first carries the registrations
        HostLoopAccess* registeredWith = nullptr;
        std::atomic<bool> syncPending { false };

        JUCE_DECLARE_NON_COPYABLE (MessageLoop)
    };
} // namespace HalvoraClap
