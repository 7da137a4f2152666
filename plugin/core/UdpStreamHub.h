#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <memory>

namespace KSW
{
    // One receiving thread and one socket per UDP port for the whole plug-in
    // module in a process. Units stream their state to a port of this
    // computer, and several instances may follow units on the same port; only
    // one socket can usefully receive there, so every datagram is read once
    // and handed to every subscriber of its port. The hub knows nothing of
    // units or JSON: it delivers the sender's address and the payload text,
    // and gives every subscriber a regular tick for its own time-outs.
    class UdpStreamHub
    {
    public:
        // A subscriber. Both calls arrive on the port's receiving thread with
        // the port's listener lock held: return quickly, and never call
        // addListener or removeListener from here.
        class Listener
        {
        public:
            virtual ~Listener() = default;

            // One datagram arrived on the port.
            virtual void onDatagram (const juce::String& senderAddress, const juce::String& payload) = 0;

            // The receiving thread finished one wait (about every 100 ms),
            // with or without a datagram, also while the port cannot be used.
            virtual void onTick() = 0;
        };

        // The process-wide hub: a live one is shared, otherwise a new, empty
        // one is made. It ends with its last holder. Any thread.
        static std::shared_ptr<UdpStreamHub> getInstance();

        UdpStreamHub();
        ~UdpStreamHub();

        // Subscribes `listener` to `port` (a listener is kept once per port);
        // the first subscriber of a port starts that port's thread.
        void addListener (int port, Listener* listener);

        // Unsubscribes; the last subscriber of a port ends that port's thread
        // before this returns. Once it returns the listener is not being
        // called and will not be called again for that port.
        void removeListener (int port, Listener* listener);

        // The payload text of a datagram: its bytes up to the first zero
        // byte, one character per byte.
        static juce::String textFromDatagram (const char* data, int numBytes);

        // The receiving thread's name for a port.
        static juce::String threadNameForPort (int port);

    private:
        class PortWorker;

        // Guards the map; always taken before any worker's listener lock.
        juce::CriticalSection lock;
        std::map<int, std::unique_ptr<PortWorker>> workers;

        JUCE_DECLARE_NON_COPYABLE (UdpStreamHub)
    };
} // namespace KSW
