#include "plugin/core/AudioThreadHandOff.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#if defined (__linux__)
 #include <poll.h>
 #include <sys/eventfd.h>
 #include <unistd.h>
#endif

namespace KSW
{
    namespace
    {
#if defined (__linux__)
        // An eventfd: raising it is one write into the kernel, with no lock
        // in user space and no heap. Waiting consumes every raise so far.
        class RelayWake
        {
        public:
            RelayWake() noexcept : handle (::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

            ~RelayWake()
            {
                if (handle >= 0)
                    ::close (handle);
            }

            void raise() noexcept
            {
                if (handle < 0)
                    return;

                const std::uint64_t one = 1;

                // Fails only when the counter is full, which leaves it raised.
                [[maybe_unused]] const auto written = ::write (handle, &one, sizeof (one));
            }

            // True when raised within timeoutMs. Without a handle (the system
            // refused one) every short wait counts as raised, so the relay
            // still looks at its instances, only later.
            bool wait (int timeoutMs) noexcept
            {
                if (handle < 0)
                {
                    ::poll (nullptr, 0, std::min (timeoutMs, withoutHandleWaitMs));
                    return true;
                }

                pollfd entry { handle, POLLIN, 0 };

                if (::poll (&entry, 1, timeoutMs) <= 0 || (entry.revents & POLLIN) == 0)
                    return false;

                std::uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read (handle, &count, sizeof (count));
                return true;
            }

        private:
            static constexpr int withoutHandleWaitMs = 20;
            int handle;

            JUCE_DECLARE_NON_COPYABLE (RelayWake)
        };
#else
        // Elsewhere the framework's event, which takes a short lock inside
        // when raised.
        class RelayWake
        {
        public:
            void raise() noexcept { event.signal(); }
            bool wait (int timeoutMs) noexcept { return event.wait ((double) timeoutMs); }

        private:
            juce::WaitableEvent event;
        };
#endif
    } // namespace

    //==============================================================================
    // One thread for the whole process: it waits for the audio threads' wake
    // and passes it on to the instances with something pending.
    class AudioThreadHandOff::Relay : private juce::Thread
    {
    public:
        Relay() : juce::Thread ("Audio hand-off") {}

        ~Relay() override
        {
            signalThreadShouldExit();
            wake.raise();
            stopThread (stopTimeoutMs);
        }

        // The process's relay, started with the first hand-off that asks.
        static std::shared_ptr<Relay> acquire()
        {
            const std::lock_guard<std::mutex> lock (processWideMutex());
            auto& current = processWideRelay();

            if (auto running = current.lock())
                return running;

            auto created = std::make_shared<Relay>();
            created->startThread();
            current = created;
            return created;
        }

        static bool isRunning()
        {
            const std::lock_guard<std::mutex> lock (processWideMutex());
            return ! processWideRelay().expired();
        }

        void add (AudioThreadHandOff& handOff)
        {
            const std::lock_guard<std::mutex> lock (clientsMutex);
            clients.push_back (&handOff);
        }

        // Waits for a pass of the relay under way: afterwards it never
        // reaches `handOff` again.
        void remove (AudioThreadHandOff& handOff)
        {
            const std::lock_guard<std::mutex> lock (clientsMutex);
            clients.erase (std::remove (clients.begin(), clients.end(), &handOff), clients.end());
        }

        void raise() noexcept { wake.raise(); }

    private:
        static constexpr int idleWaitMs = 1000;
        static constexpr int stopTimeoutMs = 2000;

        static std::mutex& processWideMutex()
        {
            static std::mutex mutex;
            return mutex;
        }

        static std::weak_ptr<Relay>& processWideRelay()
        {
            static std::weak_ptr<Relay> relay;
            return relay;
        }

        void run() override
        {
            while (! threadShouldExit())
            {
                if (! wake.wait (idleWaitMs) || threadShouldExit())
                    continue;

                const std::lock_guard<std::mutex> lock (clientsMutex);

                for (auto* client : clients)
                    if (client->wakeRaised.load (std::memory_order_acquire))
                        client->onPending();
            }
        }

        RelayWake wake;
        std::mutex clientsMutex;
        std::vector<AudioThreadHandOff*> clients;

        JUCE_DECLARE_NON_COPYABLE (Relay)
    };

    //==============================================================================
    AudioThreadHandOff::AudioThreadHandOff (std::function<void()> onPendingToUse)
        : onPending (std::move (onPendingToUse)), relay (Relay::acquire())
    {
        relay->add (*this);
        attached = true;
    }

    AudioThreadHandOff::~AudioThreadHandOff()
    {
        detach();
        // The relay itself lives on until here, so that a store racing the
        // detach still finds something to wake; the last hand-off ends its thread.
    }

    void AudioThreadHandOff::detach()
    {
        if (! std::exchange (attached, false))
            return;

        relay->remove (*this);
    }

    bool AudioThreadHandOff::isRelayRunning()
    {
        return Relay::isRunning();
    }

    bool AudioThreadHandOff::storeControl (int index, float value) noexcept
    {
        if (index < 0 || index >= numControls)
            return false;

        latestValues[(size_t) index].store (value, std::memory_order_relaxed);
        dirtyControls.fetch_or (std::uint32_t { 1 } << index, std::memory_order_release);
        raiseWake();
        return true;
    }

    void AudioThreadHandOff::noteBypassEdge() noexcept
    {
        bypassEdge.store (true, std::memory_order_release);
        raiseWake();
    }

    // The first pending item since the last drain raises the wake; later
    // ones find it raised and only store.
    void AudioThreadHandOff::raiseWake() noexcept
    {
        if (! wakeRaised.exchange (true, std::memory_order_acq_rel))
            relay->raise();
    }

    // Cleared before the items are taken: an item stored after this raises
    // a new wake, one stored before is taken by this drain.
    void AudioThreadHandOff::beginDrain() noexcept
    {
        wakeRaised.exchange (false, std::memory_order_acq_rel);
    }

    bool AudioThreadHandOff::takeBypassEdge() noexcept
    {
        return bypassEdge.exchange (false, std::memory_order_acquire);
    }
} // namespace KSW
