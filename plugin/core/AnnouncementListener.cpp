#include "plugin/core/AnnouncementListener.h"

#include "modules/ksw_device_finder/DeviceFinder.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace KSW
{
    namespace
    {
        // How often a waiting window looks at its stop request, and how long
        // the reading thread needs to notice that it should end.
        constexpr int sliceMs = 50;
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
                // Every wait of the reading thread is one slice at most.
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
                : juce::Thread ("Announcements :" + juce::String (AnnouncementListener::announcementPort)),
                  socket (std::move (bound))
            {
            }

            void run() override
            {
                char buffer[AnnouncementListener::maximumDatagramBytes];
                const Platform::AbortCheck exit ([this] { return threadShouldExit(); });

                while (! threadShouldExit())
                {
                    const auto received = Platform::receiveDatagram (socket, buffer, sizeof (buffer), sliceMs, exit);

                    if (received.status == Platform::IoStatus::ok)
                    {
                        // An empty datagram announces nothing.
                        if (received.size > 0)
                            deliver (Platform::formatIpv4 (received.sender.address));
                    }
                    else if (received.status == Platform::IoStatus::failed)
                    {
                        // A socket error must not turn into a busy loop.
                        wait (sliceMs);
                    }
                }
            }

            void deliver (const juce::String& sender)
            {
                const juce::ScopedLock sl (windowsLock);

                for (auto* window : windows)
                    window->note (sender);
            }

            const Platform::SocketHandle socket;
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

            std::this_thread::sleep_for (std::min<SteadyClock::duration> (deadline - now, std::chrono::milliseconds (sliceMs)));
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
