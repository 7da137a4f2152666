#pragma once

#include "platform/Sockets.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

namespace Platform
{
    // Readable failure messages for the outcome enums.
    inline void PrintTo (ConnectStatus s, std::ostream* out)
    {
        const char* const names[] = { "connected", "refused", "unreachable", "timedOut", "aborted", "invalidAddress", "socketError" };
        *out << names[(int) s];
    }

    inline void PrintTo (IoStatus s, std::ostream* out)
    {
        const char* const names[] = { "ok", "timedOut", "aborted", "closed", "reset", "invalidAddress", "failed" };
        *out << names[(int) s];
    }

    inline void PrintTo (ReceiveEnd e, std::ostream* out)
    {
        const char* const names[] = { "peerClosed", "idleTimeout", "totalTimeout", "sizeLimit", "aborted", "reset", "failed" };
        *out << names[(int) e];
    }

    inline void PrintTo (OpenStatus s, std::ostream* out)
    {
        const char* const names[] = { "ok", "invalidAddress", "socketError", "optionFailed", "bindFailed", "listenFailed" };
        *out << names[(int) s];
    }

    inline void PrintTo (HttpGetStatus s, std::ostream* out)
    {
        const char* const names[] = { "replied", "invalidRequest", "connectFailed", "sendFailed", "aborted" };
        *out << names[(int) s];
    }
} // namespace Platform

namespace PlatformTestSupport
{
    // Long enough for anything that should happen promptly on a busy shared
    // machine; only ever an upper bound that catches hangs.
    constexpr int generousMs = 10000;

    class Stopwatch
    {
    public:
        int elapsedMs() const
        {
            return (int) std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
        }

    private:
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    };

    // A TCP peer on loopback: listens on an ephemeral port and runs `script`
    // on its own thread with the first connection it accepts. Every script
    // must end within a bounded time; the destructor joins it.
    class LoopbackPeer
    {
    public:
        using Script = std::function<void (Platform::SocketHandle& connection)>;

        explicit LoopbackPeer (Script scriptToRun, const juce::String& address = "127.0.0.1")
            : listener (Platform::listenTcp (address, 0, 8)),
              script (std::move (scriptToRun))
        {
            if (listener.ok())
                thread = std::thread ([this] { serve(); });
        }

        ~LoopbackPeer()
        {
            stop = true;

            if (thread.joinable())
                thread.join();
        }

        bool isListening() const noexcept { return listener.ok(); }
        int port() const noexcept { return listener.port; }
        bool accepted() const noexcept { return acceptedConnection.load(); }

        // Whether the script has returned.
        bool finished() const noexcept { return scriptDone.load(); }

    private:
        void serve()
        {
            auto connection = Platform::acceptTcp (listener.socket, generousMs, &stop);

            if (connection.status == Platform::IoStatus::ok)
            {
                acceptedConnection = true;
                script (connection.socket);
            }

            scriptDone = true;
        }

        Platform::OpenResult listener;
        Script script;
        std::atomic<bool> stop { false };
        std::atomic<bool> acceptedConnection { false };
        std::atomic<bool> scriptDone { false };
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (LoopbackPeer)
    };

    // Sets `flag` from another thread after `delayMs`.
    class DelayedAbort
    {
    public:
        DelayedAbort (std::atomic<bool>& flagToSet, int delayMs)
            : thread ([&flagToSet, delayMs] {
                  std::this_thread::sleep_for (std::chrono::milliseconds (delayMs));
                  flagToSet = true;
              })
        {
        }

        ~DelayedAbort() { thread.join(); }

    private:
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (DelayedAbort)
    };
} // namespace PlatformTestSupport
