#include "plugin/core/AnnouncementListener.h"

#include "modules/ksw_device_finder/DeviceFinder.h"
#include "platform/WakeSignal.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace KSW
{
    namespace
    {
        // How often a waiting window looks at its stop request, so it ends
        // within this much of shutdown. Every instance in a host opens a
        // window every few seconds: each wake-up is paid many times over.
        constexpr int windowSliceMs = 200;

        // The reading thread sleeps until a datagram comes or it is woken to
        // end; it looks on its own only this often (when the system gave no
        // wake signal, that is how long ending takes). After a socket error
        // it pauses for errorPauseMs.
        constexpr int readerWaitMs = 500;
        constexpr int errorPauseMs = 50;
        constexpr int readerStopTimeoutMs = 2000;

        using SteadyClock = std::chrono::steady_clock;

        // The distinct senders one open window has heard, in order.
        class SenderLog
        {
        public:
            void note (const juce::String& sender)
            {
                const std::lock_guard<std::mutex> lock (mutex);

                if (std::find (senders.begin(), senders.end(), sender) != senders.end())
                    return;

                if ((int) senders.size() < AnnouncementListener::maximumSenders)
                    senders.push_back (sender);
            }

            std::vector<juce::String> taken()
            {
                const std::lock_guard<std::mutex> lock (mutex);
                return std::move (senders);
            }

        private:
            std::mutex mutex;
            std::vector<juce::String> senders;
        };

        // The process's one socket on the announcement port and the thread
        // that reads it, alive while at least one window is open. Every
        // datagram is read once and its sender handed to every open window.
        class SharedAnnouncementSocket final : private juce::Thread
        {
        public:
            // The live socket, or a new one; nullptr when the port cannot be
            // opened (another program holds it for itself). Any thread.
            static std::shared_ptr<SharedAnnouncementSocket> obtain()
            {
                static std::mutex instanceMutex;
                static std::weak_ptr<SharedAnnouncementSocket> instance;

                const std::lock_guard<std::mutex> lock (instanceMutex);

                if (auto live = instance.lock())
                    return live;

                Platform::UdpOptions options;
                options.reuseAddress = true;

                auto opened = Platform::openUdp ({}, AnnouncementListener::announcementPort, options);

                if (! opened.ok())
                    return nullptr;

                std::shared_ptr<SharedAnnouncementSocket> fresh (new SharedAnnouncementSocket (std::move (opened.socket)));

                if (! fresh->startThread())
                    return nullptr;

                instance = fresh;
                return fresh;
            }

            ~SharedAnnouncementSocket() override
            {
                // The last window to close lets go on a pool thread, which
                // must not sit out the reading thread's wait.
                signalThreadShouldExit();
                wakeSignal.raise();
                stopThread (readerStopTimeoutMs);
            }

            void add (SenderLog* window)
            {
                const juce::ScopedLock sl (windowsLock);
                windows.addIfNotAlreadyThere (window);
            }

            // Once this returns, `window` is not called any more.
            void remove (SenderLog* window)
            {
                const juce::ScopedLock sl (windowsLock);
                windows.removeFirstMatchingValue (window);
            }

        private:
            explicit SharedAnnouncementSocket (Platform::SocketHandle bound)
                : juce::Thread ("Announcements"),   // Linux refuses a name over 15 characters
                  socket (std::move (bound))
            {
            }

            void run() override
            {
                char buffer[AnnouncementListener::maximumDatagramBytes];
                const Platform::AbortCheck exit ([this] { return threadShouldExit(); });

                while (! threadShouldExit())
                {
                    using Outcome = Platform::WakeSignal::Outcome;
                    const auto outcome = wakeSignal.waitForReadable (static_cast<int> (socket.get()), readerWaitMs);

                    if (outcome == Outcome::woken || threadShouldExit())
                        break;

                    if (outcome == Outcome::failed)
                    {
                        // A socket error must not turn into a busy loop.
                        wait (errorPauseMs);
                        continue;
                    }

                    if (outcome != Outcome::readable)
                        continue;

                    const auto received = Platform::receiveDatagram (socket, buffer, sizeof (buffer), 0, exit);

                    // An empty datagram announces nothing.
                    if (received.status == Platform::IoStatus::ok && received.size > 0)
                        deliver (Platform::formatIpv4 (received.sender.address));
                }
            }

            void deliver (const juce::String& sender)
            {
                const juce::ScopedLock sl (windowsLock);

                for (auto* window : windows)
                    window->note (sender);
            }

            const Platform::SocketHandle socket;
            Platform::WakeSignal wakeSignal;
            juce::CriticalSection windowsLock;
            juce::Array<SenderLog*> windows;

            JUCE_DECLARE_NON_COPYABLE (SharedAnnouncementSocket)
        };
    } // namespace

    //==============================================================================
    AnnouncementListener::AnnouncementListener (DeviceFinder& finderToUse, Platform::AbortCheck stopCheck)
        : finder (finderToUse), stop (std::move (stopCheck))
    {
    }

    std::vector<juce::String> AnnouncementListener::listen (juce::uint32 windowMs)
    {
        if (stop.requested())
            return {};

        const auto port = SharedAnnouncementSocket::obtain();

        if (port == nullptr)
            return {};

        SenderLog window;
        port->add (&window);

        // A monotonic clock: a window never ends early or late because a
        // 32-bit millisecond count wrapped meanwhile.
        const auto length = std::chrono::milliseconds (std::min (windowMs, maximumWindowMs));
        const auto deadline = SteadyClock::now() + length;

        while (! stop.requested())
        {
            const auto now = SteadyClock::now();

            if (now >= deadline)
                break;

            std::this_thread::sleep_for (std::min<SteadyClock::duration> (deadline - now, std::chrono::milliseconds (windowSliceMs)));
        }

        port->remove (&window);
        return window.taken();
    }

    DeviceList AnnouncementListener::collect (juce::uint32 windowMs)
    {
        DeviceList units;

        for (const auto& sender : listen (windowMs))
        {
            if (stop.requested())
                break;

            // A failed read ("Error") is never a serial, and an empty one
            // names no unit.
            if (const auto serial = finder.readSerial (sender); serial.has_value() && serial->isNotEmpty())
                units.push_back ({ sender, *serial });
        }

        return units;
    }
} // namespace KSW
