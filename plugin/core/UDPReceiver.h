#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "platform/Clock.h"
#include "plugin/core/DeviceStateIntake.h"
#include "plugin/core/UdpStreamHub.h"

#include <atomic>
#include <memory>
#include <optional>

namespace KSW
{
    // Follows the state stream of the unit one plug-in instance is bound to.
    // While the state tree names a unit (DEVICE_IP) and its stream port
    // (DEVICE_PORT) the receiver is subscribed to that port at the
    // process-wide hub. It keeps only the bound unit's datagrams, splits each
    // into its "knobs" and "comp" parts and hands them to the message thread,
    // where they become UDP_JSON_DATA_KNOBS and UDP_JSON_DATA_COMP. It also
    // watches the stream's heartbeat and reports the stream's state in
    // UDP_CONNECTED, with the reason in UDP_CONNECTION_REASON written first.
    //
    // A unit repeats its state many times a second while nothing changes,
    // to every instance bound to it. A datagram that would leave both parts
    // as the tree holds them, with no other state waiting, keeps the stream
    // alive without a trip to the message thread: writing the same texts
    // again would change nothing there.
    class UDPReceiver : private juce::ValueTree::Listener,
                        private UdpStreamHub::Listener
    {
    public:
        // More than this much silence from the bound unit ends the stream.
        static constexpr juce::uint32 heartbeatTimeoutMs = 3000;

        // Message thread. Does not subscribe: that follows the next write of
        // DEVICE_IP or DEVICE_PORT.
        explicit UDPReceiver (juce::AudioProcessorValueTreeState& parameterState,
                              Platform::Clock& clock = Platform::Clock::system());

        // Message thread. Reports nothing; queued messages do nothing after it.
        ~UDPReceiver() override;

        // The port subscribed at the hub, 0 for none. Message thread.
        int getSubscribedPort() const noexcept { return subscribedPort; }

        // The stream state last reported.
        bool isConnected() const noexcept { return connected.load(); }

        // Messages of this receiver posted to the message thread and not yet
        // run: at most one state and the status changes, however fast the
        // unit sends.
        int getNumMessagesWaiting() const noexcept { return messagesWaiting.load(); }

    private:
        //==============================================================================
        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
        void valueTreeRedirected (juce::ValueTree& tree) override;

        void onDatagram (const juce::String& senderAddress, const juce::String& payload) override;
        void onTick() override;

        void updateSubscription();
        void bindValues();
        void refreshTreeState();
        void refreshBoundAddress();
        bool isFromBoundUnit (const juce::String& senderAddress) const;

        void setConnectionStatus (bool isConnectedNow, const juce::String& reason);
        void processIncomingData (const juce::String& payload, const juce::String& senderAddress);
        bool treeHolds (const DeviceStateIntake::DatagramParts& parts) const;
        void postDelivery();
        void applyLatestState();

        //==============================================================================
        juce::AudioProcessorValueTreeState& parameterState;
        Platform::Clock& clock;
        std::shared_ptr<UdpStreamHub> hub;

        int subscribedPort = 0;
        juce::Value devicePortValue;
        juce::Value deviceIpValue;

        std::atomic<bool> stopped { false };
        std::atomic<bool> connected { false };
        std::atomic<juce::uint32> lastPacketMs { 0 };

        juce::Value knobsJsonValue;
        juce::Value compJsonValue;

        // The sender filter runs on the hub's thread while the message thread
        // may change DEVICE_IP: it reads this copy, refreshed on the message
        // thread whenever DEVICE_IP changes or the tree is replaced.
        mutable juce::CriticalSection boundAddressLock;
        juce::String boundAddress;

        // Keeps the order of reported changes the order of the exchanges of
        // `connected`, whichever thread makes them.
        juce::CriticalSection statusLock;

        // At most the latest state waits for the message thread: a flood
        // from the unit replaces the waiting state instead of queueing more.
        struct PendingState
        {
            DeviceStateIntake::DatagramParts parts;
            juce::String senderAddress;
        };

        juce::CriticalSection pendingLock;
        std::optional<PendingState> pendingState;
        bool deliveryPosted = false;

        // Guarded by pendingLock: UDP_JSON_DATA_KNOBS and UDP_JSON_DATA_COMP
        // as the tree holds them (void while absent), copied by whichever
        // thread changes them or replaces the tree.
        juce::var treeKnobs;
        juce::var treeComp;

        // The hub's thread only: the last datagram's text and its parts, so
        // that an unchanged state is not split again and again.
        juce::String lastPayload;
        std::optional<DeviceStateIntake::DatagramParts> lastParts;

        std::atomic<int> messagesWaiting { 0 };

        // Created on the message thread at construction, so the hub's thread
        // only ever copies it.
        juce::WeakReference<UDPReceiver> selfReference;

        JUCE_DECLARE_WEAK_REFERENCEABLE (UDPReceiver)
        JUCE_DECLARE_NON_COPYABLE (UDPReceiver)
    };
} // namespace KSW
