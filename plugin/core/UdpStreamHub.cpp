#include "plugin/core/UdpStreamHub.h"

#include "platform/Sockets.h"
#include "platform/WakeSignal.h"

#include <vector>

namespace KSW
{
    namespace
    {
        constexpr int receiveBufferSize = 65536;
        constexpr int maxDatagramBytes = 65535;

        // The tick period. Ending a port's thread does not wait for it: the
        // thread is woken out of every wait.
        constexpr int waitSliceMs = 100;
        constexpr int bindRetryMs = 500;
        constexpr int afterFailureMs = 200;
        constexpr int stopTimeoutMs = 2000;

        // Room for a burst of states while this thread is not scheduled;
        // the system may grant less.
        constexpr int socketReceiveBufferBytes = 1 << 20;
    } // namespace

    //==============================================================================
    // Receives on one port and hands every datagram and tick to the port's
    // subscribers. Only its own thread touches the socket.
    class UdpStreamHub::PortWorker final : public juce::Thread
    {
    public:
        explicit PortWorker (int portToBind)
            : juce::Thread (threadNameForPort (portToBind)), port (portToBind)
        {
        }

        ~PortWorker() override
        {
            // Subscribers leave on the host's message thread, which must not
            // sit out the rest of a wait slice: the socket wait is woken and
            // the pauses are woken by stopThread's notify.
            signalThreadShouldExit();
            wakeSignal.raise();
            stopThread (stopTimeoutMs);
        }

        void add (UdpStreamHub::Listener* listener)
        {
            const juce::ScopedLock sl (listenerLock);
            listeners.addIfNotAlreadyThere (listener);
        }

        void remove (UdpStreamHub::Listener* listener)
        {
            const juce::ScopedLock sl (listenerLock);
            listeners.removeFirstMatchingValue (listener);
        }

        int numListeners() const
        {
            const juce::ScopedLock sl (listenerLock);
            return listeners.size();
        }

        void run() override
        {
            std::vector<char> buffer ((size_t) receiveBufferSize, 0);

            // Bind phase: a port held by another program is retried for as
            // long as anyone subscribes to it.
            while (! threadShouldExit())
            {
                if (rebind())
                    break;

                if (! pauseWithTicks (bindRetryMs))
                    break;
            }

            while (! threadShouldExit())
            {
                // A socket that lost its handle or its binding (a rebind that
                // failed) counts as a failed wait, so that binding is retried
                // rather than waiting forever on a socket that cannot receive.
                using Outcome = Platform::WakeSignal::Outcome;
                const auto outcome = socketBound ? wakeSignal.waitForReadable (socket->getRawSocketHandle(), waitSliceMs)
                                                 : Outcome::failed;

                if (outcome == Outcome::woken || threadShouldExit())
                    break;

                if (outcome == Outcome::failed)
                {
                    if (socket != nullptr)
                        socket->shutdown();

                    socketBound = false;

                    if (! pauseWithTicks (afterFailureMs))
                        break;

                    if (! rebind() && ! pauseWithTicks (bindRetryMs))
                        break;

                    continue;
                }

                if (outcome == Outcome::readable)
                    receiveOne (buffer);

                tickListeners();
            }

            if (socket != nullptr)
                socket->shutdown();
        }

    private:
        bool rebind()
        {
            // A port outside the UDP range can never be bound; it is retried
            // like a port held elsewhere, ticks included.
            if (port < 1 || port > 65535)
                return false;

            socket = std::make_unique<juce::DatagramSocket>();
            socketBound = false;

            if (socket->getRawSocketHandle() != -1)
            {
                socket->setEnablePortReuse (true);
                Platform::requestReceiveBuffer (*socket, socketReceiveBufferBytes);
            }

            socketBound = socket->bindToPort (port);
            return socketBound;
        }

        void receiveOne (std::vector<char>& buffer)
        {
            juce::String sender;
            int senderPort = 0;
            const auto numRead = socket->read (buffer.data(), maxDatagramBytes, false, sender, senderPort);

            if (numRead <= 0 || threadShouldExit())
                return;

            buffer[(size_t) numRead] = 0;
            const auto text = textFromDatagram (buffer.data(), numRead);

            const juce::ScopedLock sl (listenerLock);

            for (auto* listener : listeners)
                listener->onDatagram (sender, text);
        }

        void tickListeners()
        {
            const juce::ScopedLock sl (listenerLock);

            for (auto* listener : listeners)
                listener->onTick();
        }

        // Waits in slices and ticks after each one, so that subscribers'
        // time-outs keep running while the port cannot be used: a stream that
        // was flowing must still be reported lost. Returns false when the
        // thread should end.
        bool pauseWithTicks (int durationMs)
        {
            for (int waited = 0; waited < durationMs; waited += waitSliceMs)
            {
                wait (juce::jmin (waitSliceMs, durationMs - waited));

                if (threadShouldExit())
                    return false;

                tickListeners();
            }

            return ! threadShouldExit();
        }

        const int port;
        Platform::WakeSignal wakeSignal;
        std::unique_ptr<juce::DatagramSocket> socket;
        bool socketBound = false;
        juce::CriticalSection listenerLock;
        // Not owned; each at most once, in order of subscription.
        juce::Array<UdpStreamHub::Listener*> listeners;

        JUCE_DECLARE_NON_COPYABLE (PortWorker)
    };

    //==============================================================================
    std::shared_ptr<UdpStreamHub> UdpStreamHub::getInstance()
    {
        static juce::SpinLock instanceLock;
        static std::weak_ptr<UdpStreamHub> instance;

        const juce::SpinLock::ScopedLockType sl (instanceLock);

        if (auto hub = instance.lock())
            return hub;

        auto hub = std::make_shared<UdpStreamHub>();
        instance = hub;
        return hub;
    }

    UdpStreamHub::UdpStreamHub() = default;

    UdpStreamHub::~UdpStreamHub()
    {
        const juce::ScopedLock sl (lock);
        workers.clear();
    }

    void UdpStreamHub::addListener (int port, Listener* listener)
    {
        if (listener == nullptr)
            return;

        const juce::ScopedLock sl (lock);
        auto& worker = workers[port];

        if (worker == nullptr)
        {
            worker = std::make_unique<PortWorker> (port);
            worker->startThread();
        }

        worker->add (listener);
    }

    void UdpStreamHub::removeListener (int port, Listener* listener)
    {
        const juce::ScopedLock sl (lock);
        const auto found = workers.find (port);

        if (found == workers.end())
            return;

        found->second->remove (listener);

        if (found->second->numListeners() == 0)
            workers.erase (found);
    }

    juce::String UdpStreamHub::textFromDatagram (const char* data, int numBytes)
    {
        if (data == nullptr || numBytes <= 0)
            return {};

        const auto* bytes = reinterpret_cast<const unsigned char*> (data);
        int length = 0;
        bool plainAscii = true;

        while (length < numBytes && bytes[length] != 0)
        {
            plainAscii = plainAscii && bytes[length] < 0x80;
            ++length;
        }

        if (plainAscii)
            return juce::String (data, (size_t) length);

        // One character per byte: bytes above 0x7f become the characters of
        // the same number.
        juce::MemoryOutputStream utf8 ((size_t) length * 2);

        for (int i = 0; i < length; ++i)
            utf8.appendUTF8Char ((juce::juce_wchar) bytes[i]);

        return utf8.toUTF8();
    }

    juce::String UdpStreamHub::threadNameForPort (int port)
    {
        return "UDP Hub :" + juce::String (port);
    }
} // namespace KSW
