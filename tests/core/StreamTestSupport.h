#pragma once

// Helpers for tests of the unit's state stream over real loopback sockets.

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/core/UdpStreamHub.h"
#include "tests/support/PortReservation.h"
#include "tests/support/SimulatedUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace StreamTest
{
    // The unit's address in these tests, and another host on the same
    // loopback network whose datagrams must be ignored.
    inline const juce::String unitAddress { "127.0.0.2" };
    inline const juce::String strangerAddress { "127.0.0.3" };

    // A port that test processes running side by side never share.
    inline int freePort (int type = SOCK_DGRAM)
    {
        return TestSupport::reservePort (type);
    }

    // Sends datagrams from one loopback address, as a unit would.
    class Sender
    {
    public:
        explicit Sender (const juce::String& fromAddress) : address (fromAddress)
        {
            bound = socket.bindToPort (0, fromAddress);
        }

        bool isBound() const noexcept { return bound; }

        bool send (int port, const void* data, int numBytes)
        {
            return socket.write ("127.0.0.1", port, data, numBytes) == numBytes;
        }

        bool send (int port, const juce::String& text)
        {
            return send (port, text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
        }

        const juce::String address;

    private:
        juce::DatagramSocket socket;
        bool bound = false;
    };

    // Holds a UDP port the way another program could: bound on every local
    // address without allowing anybody else to bind it too.
    class PortBlocker
    {
    public:
        explicit PortBlocker (int port)
        {
            handle = ::socket (AF_INET, SOCK_DGRAM, 0);

            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_ANY);
            address.sin_port = htons ((uint16_t) port);

            holding = handle >= 0 && ::bind (handle, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
        }

        ~PortBlocker() { release(); }

        bool isHolding() const noexcept { return holding; }

        void release()
        {
            if (handle >= 0)
                ::close (handle);

            handle = -1;
            holding = false;
        }

    private:
        int handle = -1;
        bool holding = false;
    };

    // Threads of this process with exactly this name.
    inline int threadsNamed (const juce::String& name)
    {
        int count = 0;

        for (const auto& task : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*",
                                                               juce::File::findDirectories))
        {
            std::ifstream comm (task.getFile().getChildFile ("comm").getFullPathName().toStdString());
            std::string line;

            if (std::getline (comm, line) && juce::String (line) == name)
                ++count;
        }

        return count;
    }

    inline int hubThreadsFor (int port)
    {
        return threadsNamed (KSW::UdpStreamHub::threadNameForPort (port));
    }

    // UDP sockets in this network namespace bound to this local port.
    inline int udpSocketsOnPort (int port)
    {
        std::ifstream table ("/proc/net/udp");
        std::string line;
        int count = 0;
        const auto wanted = juce::String::toHexString (port).toUpperCase().paddedLeft ('0', 4);

        std::getline (table, line); // the heading

        while (std::getline (table, line))
        {
            // "  sl  local_address ..." with the local address as HEXADDR:HEXPORT
            auto fields = juce::StringArray::fromTokens (juce::String (line), " ", "");
            fields.removeEmptyStrings();

            if (fields.size() > 1 && fields[1].fromLastOccurrenceOf (":", false, false) == wanted)
                ++count;
        }

        return count;
    }

    // Polls `done` without pumping messages, for up to `timeoutMs`.
    template <typename Condition>
    bool waitFor (Condition done, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done())
        {
            if (juce::Time::getMillisecondCounter() >= deadline)
                return done();

            juce::Thread::sleep (2);
        }

        return true;
    }

    // A hub subscriber that records what it gets, optionally into a log
    // shared with other recorders to check the order of calls.
    class RecordingListener : public KSW::UdpStreamHub::Listener
    {
    public:
        struct Datagram
        {
            juce::String sender;
            juce::String text;
        };

        struct SharedLog
        {
            std::mutex lock;
            std::vector<std::pair<juce::String, juce::String>> entries; // (recorder, text)
        };

        explicit RecordingListener (juce::String recorderName = {}, SharedLog* logToShare = nullptr)
            : name (std::move (recorderName)), sharedLog (logToShare)
        {
        }

        void onDatagram (const juce::String& sender, const juce::String& text) override
        {
            {
                const std::lock_guard<std::mutex> guard (lock);
                datagrams.push_back ({ sender, text });
            }

            if (sharedLog != nullptr)
            {
                const std::lock_guard<std::mutex> guard (sharedLog->lock);
                sharedLog->entries.emplace_back (name, text);
            }
        }

        void onTick() override { ++ticks; }

        std::vector<Datagram> received() const
        {
            const std::lock_guard<std::mutex> guard (lock);
            return datagrams;
        }

        size_t numReceived() const
        {
            const std::lock_guard<std::mutex> guard (lock);
            return datagrams.size();
        }

        bool sawText (const juce::String& text) const
        {
            const std::lock_guard<std::mutex> guard (lock);

            for (const auto& datagram : datagrams)
                if (datagram.text == text)
                    return true;

            return false;
        }

        int numTicks() const noexcept { return ticks.load(); }

    private:
        const juce::String name;
        SharedLog* sharedLog;
        mutable std::mutex lock;
        std::vector<Datagram> datagrams;
        std::atomic<int> ticks { 0 };
    };

    // Two simulated units on this process's own loopback addresses: `unit`,
    // the one an instance binds, and `stranger`, another unit on the same
    // network streaming to the same port. Neither streams until told; each
    // serves its web pages (where any control request would land) on
    // `httpPort` of its address.
    class SimulatedUnits
    {
    public:
        // Sends through one of the simulated units, as that unit.
        class Endpoint
        {
        public:
            Endpoint (TestSupport::SimulatedUnit& simulator, std::string addressOfUnit, int firstPort)
                : address (addressOfUnit), sim (simulator), name (std::move (addressOfUnit)), targetPort (firstPort)
            {
            }

            // One datagram of these bytes to the stream port `port`.
            bool send (int port, const void* data, int numBytes)
            {
                if (port != targetPort)
                {
                    if (! sim.run ("port " + name + " " + std::to_string (port)))
                        return false;

                    targetPort = port;
                }

                const std::string bytes (static_cast<const char*> (data), (size_t) numBytes);
                return sim.run ("datagram " + name + " " + TestSupport::SimulatedUnit::quote (bytes));
            }

            bool send (int port, const juce::String& text)
            {
                return send (port, text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
            }

            // A command about this unit: "stream", "rate", "set", ...
            bool command (const std::string& verb, const std::string& arguments)
            {
                return sim.run (verb + " " + name + " " + arguments);
            }

            const juce::String address;

        private:
            TestSupport::SimulatedUnit& sim;
            const std::string name;
            int targetPort;
        };

        explicit SimulatedUnits (int streamPort, int httpPortToServe = freePort (SOCK_STREAM))
            : httpPort (httpPortToServe),
              unitName (TestSupport::SimulatedUnit::loopbackAddress (0)),
              strangerName (TestSupport::SimulatedUnit::loopbackAddress (1))
        {
            TestSupport::SimulatedUnit::Options options;
            const std::string quiet = "stream=off,announce=off,discovery=off,peer=127.0.0.1";
            options.units.push_back ({ unitName, "1000000001", httpPort, streamPort, quiet });
            options.units.push_back ({ strangerName, "1000000002", httpPort, streamPort, quiet });
            options.extraArguments.push_back ("--no-broadcast");
            started = sim.start (options);

            unit = std::make_unique<Endpoint> (sim, unitName, streamPort);
            stranger = std::make_unique<Endpoint> (sim, strangerName, streamPort);
        }

        bool isRunning() const noexcept { return started; }
        std::string error() const { return sim.error(); }

        // Every web request either unit was sent (control requests included).
        std::vector<TestSupport::SimEvent> webRequests()
        {
            return sim.events ([] (const TestSupport::SimEvent& e) { return e.kind == "http_request" || e.kind == "knob"; });
        }

        const int httpPort;
        TestSupport::SimulatedUnit sim;
        std::unique_ptr<Endpoint> unit, stranger;

    private:
        const std::string unitName, strangerName;
        bool started = false;
    };

    // A state datagram in the unit's layout: "knobs" then ", " then "comp".
    inline juce::String stateDatagram (const std::vector<std::pair<double, int>>& knobs, int comp)
    {
        juce::StringArray elements;

        for (const auto& [value, flag] : knobs)
            elements.add ("[" + juce::String (value) + ",0,0,0," + juce::String (flag) + "]");

        return "{\"knobs\":[" + elements.joinIntoString (",") + "], \"comp\":" + juce::String (comp) + "}";
    }

    // A processor frame with nothing but its state, for a receiver alone.
    struct BareProcessor final : juce::AudioProcessor
    {
        using juce::AudioProcessor::processBlock;

        const juce::String getName() const override { return "bare"; }
        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }
        juce::AudioProcessorEditor* createEditor() override { return nullptr; }
        bool hasEditor() const override { return false; }
        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override {}
        void getStateInformation (juce::MemoryBlock&) override {}
        void setStateInformation (const void*, int) override {}
    };
} // namespace StreamTest
