#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Platform
{
    // Cuts a receiving thread's wait on a framework datagram socket short.
    // Once raised it stays raised, so a raise that comes just before the wait
    // begins is not lost. Without a handle (the system refused one) waits
    // simply run their full time.
    class WakeSignal
    {
    public:
        WakeSignal() noexcept;
        ~WakeSignal();

        void raise() noexcept;

        enum class Outcome
        {
            readable,
            timedOut,
            woken,
            failed
        };

        // Waits up to timeoutMs for a datagram on the socket or for the
        // signal, whichever comes first. `socketHandle` is the framework
        // socket's raw handle (juce::DatagramSocket::getRawSocketHandle). A
        // socket holding an error counts as failed, so that its owner makes a
        // new one.
        Outcome waitForReadable (int socketHandle, int timeoutMs) const noexcept;

    private:
        // An eventfd on Linux; on Windows a loopback datagram socket that the
        // signal sends one byte to itself on.
        std::intptr_t handle;
        int port = 0;

        JUCE_DECLARE_NON_COPYABLE (WakeSignal)
    };
} // namespace Platform
