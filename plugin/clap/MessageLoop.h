#pragma once

#include "plugin/clap/ClapAbi.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <optional>
#include <set>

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
    // On Linux, when the host offers file-descriptor or timer support, its
    // main thread becomes JUCE's message thread: JUCE's descriptors (its
    // message queue, the X display) are registered with the host's reactor
    // through one instance, or a short host timer dispatches what is pending.
    // Main-thread calls then reach the processor and the editor directly.
    // Without either, a thread of our own runs the loop, as JUCE's own plug-in
    // wrappers do on Linux, and main-thread calls that touch the processor's
    // message-thread objects lock the message manager first.
    //
    // On Windows the host's main thread always pumps window messages, and
    // JUCE's messages are window messages: that thread is the message thread
    // and needs no help from the host, as with JUCE's own wrappers there.
    //
    // MessageLoopLinux.cpp and MessageLoopWindows.cpp each implement it; CMake
    // builds the one of the target system.
    class MessageLoop
    {
    public:
        // On the host's main thread, after JUCE has been initialised.
        // `hostCanDrive`: an instance's host offers what drives the loop.
        explicit MessageLoop (bool hostCanDrive);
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
        // What this system's way of running the loop keeps.
        class SystemLoop;

        const bool hostDriven;
        std::unique_ptr<SystemLoop> system;

        JUCE_DECLARE_NON_COPYABLE (MessageLoop)
    };
} // namespace HalvoraClap
