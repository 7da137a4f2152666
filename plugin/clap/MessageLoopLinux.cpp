/*
 * Runs JUCE's Linux message loop for a CLAP plug-in in one of two ways. When the host can drive
 * it, the host's main thread becomes the message thread. JUCE's open descriptors are then
 * registered with the host's fd support and dispatched through onFd. Without fd support, a host
 * timer instead dispatches a bounded batch of queued messages per tick. When the host cannot drive
 * it, a private high-priority thread runs the loop itself. Only the first attached access holds
 * the host registrations, and detaching it passes them to the next one.
 */
#include "plugin/clap/MessageLoop.h"

#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace juce
{
    // JUCE's own dispatcher of its Linux run loop; its plug-in wrappers
    // declare it the same way.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace HalvoraClap
{
    namespace
    {
        // A timer tick dispatches at most this many messages, so that a flood
        // never keeps the host's main thread.
        constexpr int maxMessagesPerTick = 256;
        // Both waits are bounded, so a thread that never starts or never ends cannot hang the host
        // forever.
        constexpr int threadStartTimeoutMs = 10000;
        constexpr int threadStopTimeoutMs = 10000;

        //==============================================================================
        // Our own message thread for hosts that cannot drive the loop.
        class SharedThread : public juce::Thread
        {
        public:
            SharedThread() : juce::Thread ("CLAP messages")
            {
                startThread (juce::Thread::Priority::high);
                // Waits until run() has claimed the message thread, so code after construction
                // sees it set; on timeout construction simply goes on.
                started.wait (threadStartTimeoutMs);
            }

            ~SharedThread() override
            {
                signalThreadShouldExit();
                // The loop may sleep in its poll: a message wakes it.
                juce::MessageManager::callAsync ([] {});
                stopThread (threadStopTimeoutMs);
            }

            void run() override
            {
                juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
                started.signal();

                // With false, each call may block until a message or descriptor event arrives.
                while (! threadShouldExit())
                    juce::dispatchNextMessageOnSystemQueue (false);
            }

        private:
            juce::WaitableEvent started;
        };

        //==============================================================================
        // Tells the loop when JUCE opens or closes one of its descriptors.
        class DescriptorListener : private juce::LinuxEventLoopInternal::Listener
        {
        public:
            explicit DescriptorListener (std::function<void()> onChange) : changed (std::move (onChange))
            {
                juce::LinuxEventLoopInternal::registerLinuxEventLoopListener (*this);
            }

            ~DescriptorListener() override
            {
                juce::LinuxEventLoopInternal::deregisterLinuxEventLoopListener (*this);
            }

        private:
            void fdCallbacksChanged() override { changed(); }

            std::function<void()> changed;
        };
    } // namespace

    //==============================================================================
    // The host's reactor, or our own thread, and the instances whose host
    // can drive the loop.
    class MessageLoop::SystemLoop
    {
    public:
        explicit SystemLoop (bool hostDriven)
        {
            if (hostDriven)
            {
                juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
                // The listener is reset first in the destructor, so no descriptor change reaches
                // this object during the rest of teardown.
                descriptorListener = std::make_unique<DescriptorListener> ([this] { fdSetChanged(); });
            }
            else
            {
                sharedThread = std::make_unique<SharedThread>();
            }
        }

        ~SystemLoop()
        {
            descriptorListener.reset();

            if (sharedThread != nullptr)
            {
                // Destroying the thread stops its loop before this thread claims the message
                // thread.
                sharedThread.reset();

                // Our thread is gone; the framework's shutdown that follows runs
                // here, so this thread is the message thread from now on.
                juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
            }
        }

        void attach (HostLoopAccess& access);
        void detach (HostLoopAccess& access);
        void syncIfPending();

    private:
        void syncRegistrations();
        static void releaseRegistrations (HostLoopAccess& access);
        void fdSetChanged();

        std::unique_ptr<SharedThread> sharedThread;
        std::unique_ptr<DescriptorListener> descriptorListener;

        std::mutex driversLock;               // guards `drivers` for the listener's thread
        std::vector<HostLoopAccess*> drivers; // attach order; the first carries the registrations
        // The access whose host now holds our descriptors or timer. It is not guarded by
        // driversLock.
        HostLoopAccess* registeredWith = nullptr;
        // Set by fdSetChanged off the message thread, and consumed by syncIfPending.
        std::atomic<bool> syncPending { false };
    };

    //==============================================================================
    MessageLoop::MessageLoop (bool hostCanDrive)
        : hostDriven (hostCanDrive), system (std::make_unique<SystemLoop> (hostCanDrive))
    {
    }

    MessageLoop::~MessageLoop() = default;

    void MessageLoop::attach (HostLoopAccess& access)
    {
        // Detach below stays unconditional: an access never added matches nothing in `drivers` and
        // is not registeredWith.
        if (hostDriven && access.canDrive())
            system->attach (access);
    }

    void MessageLoop::detach (HostLoopAccess& access)
    {
        system->detach (access);
    }

    void MessageLoop::syncIfPending()
    {
        system->syncIfPending();
    }

    //==============================================================================
    void MessageLoop::SystemLoop::attach (HostLoopAccess& access)
    {
        {
            const std::lock_guard<std::mutex> lock (driversLock);
            drivers.push_back (&access);
        }

        syncRegistrations();
    }

    void MessageLoop::SystemLoop::detach (HostLoopAccess& access)
    {
        {
            const std::lock_guard<std::mutex> lock (driversLock);
            drivers.erase (std::remove (drivers.begin(), drivers.end(), &access), drivers.end());
        }

        // The access is released here, while it is still known to be alive. The sync that follows
        // then registers everything afresh with the next driver, if any.
        if (registeredWith == &access)
        {
            releaseRegistrations (access);
            registeredWith = nullptr;
        }

        syncRegistrations();
    }

    void MessageLoop::onFd (int fd)
    {
        // Forwards to the callback JUCE keeps for that descriptor.
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (fd);
    }

    void MessageLoop::onTimer (const HostLoopAccess& access, clap_id timerId)
    {
        // Ticks from another timer id, or from one already released, are ignored.
        if (! access.timerId.has_value() || *access.timerId != timerId)
            return;

        // With true, a call returns false once nothing is queued. For example, 300 queued messages
        // are handled as 256 on this tick and 44 on the next.
        for (int i = 0; i < maxMessagesPerTick; ++i)
            if (! juce::dispatchNextMessageOnSystemQueue (true))
                break;
    }

    void MessageLoop::SystemLoop::syncIfPending()
    {
        // The flag is cleared before syncing. A change during the sync sets it again and requests
        // another callback.
        if (syncPending.exchange (false))
            syncRegistrations();
    }

    // JUCE opens descriptors on whichever thread needs them; the host takes
    // registrations on its main thread only.
    void MessageLoop::SystemLoop::fdSetChanged()
    {
        // On the message thread the host can take registrations at once.
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        {
            syncRegistrations();
            return;
        }

        // Set before the request, so the host's callback finds it.
        syncPending = true;

        // Holding the lock keeps the front driver from being erased while its host is called.
        const std::lock_guard<std::mutex> lock (driversLock);

        if (! drivers.empty() && drivers.front()->host != nullptr && drivers.front()->host->request_callback != nullptr)
            drivers.front()->host->request_callback (drivers.front()->host);
    }

    void MessageLoop::SystemLoop::releaseRegistrations (HostLoopAccess& access)
    {
        if (access.fds != nullptr && access.fds->unregister_fd != nullptr)
            for (const int fd : access.registeredFds)
                access.fds->unregister_fd (access.host, fd);

        // The bookkeeping is cleared even when the host offers no unregister call.
        access.registeredFds.clear();

        if (access.timerId.has_value() && access.timers != nullptr && access.timers->unregister_timer != nullptr)
            access.timers->unregister_timer (access.host, *access.timerId);

        access.timerId.reset();
    }

    void MessageLoop::SystemLoop::syncRegistrations()
    {
        HostLoopAccess* driver = nullptr;

        {
            const std::lock_guard<std::mutex> lock (driversLock);

            if (! drivers.empty())
                driver = drivers.front();
        }

        // The front driver changed, so the old one's registrations are dropped.
        if (registeredWith != nullptr && registeredWith != driver)
            releaseRegistrations (*registeredWith);

        registeredWith = driver;

        if (driver == nullptr)
            return;

        if (driver->fds != nullptr && driver->fds->register_fd != nullptr)
        {
            // Reconciles with JUCE's current descriptors. For example, with {5, 7} registered and
            // {7, 9} wanted, 5 is unregistered, 9 is registered and 7 is left alone.
            const auto fdsNow = juce::LinuxEventLoopInternal::getRegisteredFds();
            const std::set<int> wanted (fdsNow.begin(), fdsNow.end());

            for (auto it = driver->registeredFds.begin(); it != driver->registeredFds.end();)
            {
                if (wanted.count (*it) == 0)
                {
                    if (driver->fds->unregister_fd != nullptr)
                        driver->fds->unregister_fd (driver->host, *it);

                    it = driver->registeredFds.erase (it);
                }
                else
                {
                    ++it;
                }
            }

            for (const int fd : wanted)
                if (driver->registeredFds.count (fd) == 0
                    && driver->fds->register_fd (driver->host, fd, CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR))
                    driver->registeredFds.insert (fd);

            // With descriptor support no timer is registered.
            return;
        }

        // At most one timer per driver: timerId stays set until releaseRegistrations resets it.
        if (! driver->timerId.has_value() && driver->timers != nullptr && driver->timers->register_timer != nullptr)
        {
            clap_id id = ClapAbi::invalidId;

            // The id is kept only when the host accepts the timer. onTimer compares ticks against
            // it.
            if (driver->timers->register_timer (driver->host, timerPeriodMs, &id))
                driver->timerId = id;
        }
    }
} // namespace HalvoraClap
