#pragma once

// Small loopback peers for the control path's tests: a unit's web server
// reduced to what one test needs, on real sockets.

#include "platform/Sockets.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace ControlPathTest
{
    // Upper bound for anything that should happen promptly on a busy shared
    // machine; only ever used to catch hangs.
    constexpr int generousMs = 10000;

    class Stopwatch
    {
    public:
        double elapsedMs() const
        {
            return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        }

    private:
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    };

    // Listens on an ephemeral loopback port and runs `script` with each
    // connection it accepts, one after the other, on its own thread, until
    // destroyed. Every script must end within a bounded time.
    class LoopbackPeer
    {
    public:
        using Script = std::function<void (Platform::SocketHandle& connection)>;

        explicit LoopbackPeer (Script scriptToRun, const juce::String& address = "127.0.0.1")
            : listener (Platform::listenTcp (address, 0, 8)), script (std::move (scriptToRun))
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
        int numAccepted() const noexcept { return accepted.load(); }

    private:
        void serve()
        {
            for (int connections = 0; connections < 1000 && ! stop; ++connections)
            {
                auto connection = Platform::acceptTcp (listener.socket, generousMs, &stop);

                if (connection.status != Platform::IoStatus::ok)
                    return;

                ++accepted;
                script (connection.socket);
            }
        }

        Platform::OpenResult listener;
        Script script;
        std::atomic<bool> stop { false };
        std::atomic<int> accepted { 0 };
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (LoopbackPeer)
    };

    // Reads a request up to its blank line (or the end of the connection).
    inline juce::String readRequest (Platform::SocketHandle& connection)
    {
        juce::MemoryBlock received;
        char buffer[512];

        for (int reads = 0; reads < 100; ++reads)
        {
            const auto piece = Platform::receiveSome (connection, buffer, sizeof (buffer), generousMs);

            if (piece.status != Platform::IoStatus::ok)
                break;

            received.append (buffer, piece.bytesReceived);

            if (received.toString().contains ("\r\n\r\n"))
                break;
        }

        return received.toString();
    }

    inline void sendText (Platform::SocketHandle& connection, const juce::String& text)
    {
        const auto bytes = text.toStdString();
        Platform::sendAll (connection, bytes.data(), bytes.size(), generousMs);
    }

    // Waits, bounded, until the client goes away.
    inline void waitForClientToLeave (Platform::SocketHandle& connection)
    {
        char byte = 0;

        for (int reads = 0; reads < 1000; ++reads)
            if (Platform::receiveSome (connection, &byte, 1, generousMs).status != Platform::IoStatus::ok)
                return;
    }

    // A listener whose accept queue is full: the system drops further
    // connection requests unanswered, so a connect neither succeeds nor is
    // refused, as with a unit that has gone silent.
    struct SaturatedListener
    {
        explicit SaturatedListener (const juce::String& address = "127.0.0.1")
            : listener (Platform::listenTcp (address, 0, 0))
        {
            for (int attempt = 0; attempt < 8 && listener.ok() && ! saturated; ++attempt)
            {
                auto filler = Platform::connectTcp (address, listener.port, 1000);

                if (filler.isConnected())
                    queued.push_back (std::move (filler.socket));
                else
                    saturated = filler.status == Platform::ConnectStatus::timedOut;
            }
        }

        Platform::OpenResult listener;
        std::vector<Platform::SocketHandle> queued;
        bool saturated = false;
    };

    // A TCP port held bound without listening: connecting to it is refused.
    struct ClosedPort
    {
        ClosedPort() : socket (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
        {
            sockaddr_in local {};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

            if (socket.isValid() && ::bind (socket.get(), reinterpret_cast<const sockaddr*> (&local), sizeof (local)) == 0)
                port = Platform::localAddressOf (socket).value_or (Platform::SocketAddress {}).port;
        }

        Platform::SocketHandle socket;
        int port = 0;
    };
} // namespace ControlPathTest
