#include "plugin/core/UDPReceiver.h"

#include "modules/common/StateIdentifiers.h"

namespace KSW
{
    namespace ids = StateIdentifiers;

    namespace
    {
        constexpr int highestPort = 65535;

        const juce::String receivingData { "Receiving data" };
        const juce::String heartbeatTimeout { "Heartbeat timeout" };
        const juce::String receiverStopped { "Receiver stopped" };
    } // namespace

    UDPReceiver::UDPReceiver (juce::AudioProcessorValueTreeState& stateToFollow, Platform::Clock& clockToUse)
        : parameterState (stateToFollow), clock (clockToUse), hub (UdpStreamHub::getInstance())
    {
        selfReference = this;

        bindValues();
        refreshBoundAddress();

        parameterState.state.setProperty (ids::MANUAL_OVERRIDE, false, nullptr);
        parameterState.state.addListener (this);
    }

    UDPReceiver::~UDPReceiver()
    {
        stopped = true;

        // After this the hub never calls us again.
        if (subscribedPort != 0)
        {
            hub->removeListener (subscribedPort, this);
            subscribedPort = 0;
        }

        parameterState.state.removeListener (this);

        selfReference = nullptr;
        masterReference.clear();

        hub.reset();
    }

    //==============================================================================
    void UDPReceiver::bindValues()
    {
        auto& root = parameterState.state;
        devicePortValue.referTo (root.getPropertyAsValue (ids::DEVICE_PORT, nullptr));
        deviceIpValue.referTo (root.getPropertyAsValue (ids::DEVICE_IP, nullptr));
        knobsJsonValue.referTo (root.getPropertyAsValue (ids::UDP_JSON_DATA_KNOBS, nullptr));
        compJsonValue.referTo (root.getPropertyAsValue (ids::UDP_JSON_DATA_COMP, nullptr));
        refreshTreeState();
    }

    void UDPReceiver::refreshTreeState()
    {
        const auto& root = parameterState.state;
        auto knobs = root[ids::UDP_JSON_DATA_KNOBS];
        auto comp = root[ids::UDP_JSON_DATA_COMP];

        const juce::ScopedLock sl (pendingLock);
        treeKnobs = std::move (knobs);
        treeComp = std::move (comp);
    }

    void UDPReceiver::refreshBoundAddress()
    {
        const auto address = parameterState.state[ids::DEVICE_IP].toString();

        const juce::ScopedLock sl (boundAddressLock);
        boundAddress = address;
    }

    bool UDPReceiver::isFromBoundUnit (const juce::String& senderAddress) const
    {
        const juce::ScopedLock sl (boundAddressLock);
        return senderAddress == boundAddress;
    }

    void UDPReceiver::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property)
    {
        // Whoever wrote them (this receiver, or the processor clearing them
        // for a newly bound unit), the next datagram compares with this.
        if (property == ids::UDP_JSON_DATA_KNOBS || property == ids::UDP_JSON_DATA_COMP)
        {
            refreshTreeState();
            return;
        }

        if (property != ids::DEVICE_IP && property != ids::DEVICE_PORT)
            return;

        refreshBoundAddress();
        updateSubscription();
    }

    // A preset load replaced the tree. The subscription follows the next
    // change of DEVICE_IP or DEVICE_PORT; presets keep both.
    void UDPReceiver::valueTreeRedirected (juce::ValueTree&)
    {
        bindValues();
        refreshBoundAddress();
    }

    void UDPReceiver::updateSubscription()
    {
        const auto ip = deviceIpValue.toString();
        const auto port = static_cast<int> (devicePortValue.getValue());

        // A port beyond the UDP range cannot be listened on; it is treated
        // like no port at all rather than retried for ever.
        if (ip.isNotEmpty() && port > 0 && port <= highestPort)
        {
            if (port == subscribedPort)
                return;

            if (subscribedPort != 0)
                hub->removeListener (subscribedPort, this);

            lastPacketMs = clock.millisecondCounter();
            hub->addListener (port, this);
            subscribedPort = port;
            return;
        }

        if (subscribedPort != 0)
        {
            hub->removeListener (subscribedPort, this);
            subscribedPort = 0;
            setConnectionStatus (false, receiverStopped);
        }
    }

    //==============================================================================
    // Hub thread, under the port's listener lock.
    void UDPReceiver::onDatagram (const juce::String& senderAddress, const juce::String& payload)
    {
        if (stopped || ! isFromBoundUnit (senderAddress))
            return;

        lastPacketMs = clock.millisecondCounter();
        processIncomingData (payload, senderAddress);
        setConnectionStatus (true, receivingData);
    }

    // Hub thread, under the port's listener lock.
    void UDPReceiver::onTick()
    {
        if (stopped || ! connected)
            return;

        // The stamp is read before the counter so that the difference can
        // never come out negative (and wrap to a huge silence) when the
        // message thread restamps it meanwhile.
        const auto last = lastPacketMs.load();
        const auto now = clock.millisecondCounter();

        if (Platform::counterElapsed (last, now) > heartbeatTimeoutMs)
            setConnectionStatus (false, heartbeatTimeout);
    }

    void UDPReceiver::setConnectionStatus (bool isConnectedNow, const juce::String& reason)
    {
        if (stopped)
            return;

        const juce::ScopedLock sl (statusLock);

        if (connected.exchange (isConnectedNow) == isConnectedNow)
            return;

        ++messagesWaiting;

        const auto posted = juce::MessageManager::callAsync ([weakThis = selfReference, isConnectedNow, reason]
        {
            if (auto* receiver = weakThis.get())
            {
                --receiver->messagesWaiting;

                // The reason first: listeners of UDP_CONNECTED read the matching one.
                auto& root = receiver->parameterState.state;
                root.setProperty (ids::UDP_CONNECTION_REASON, reason, nullptr);
                root.setProperty (ids::UDP_CONNECTED, isConnectedNow, nullptr);
            }
        });

        if (! posted)
            --messagesWaiting;
    }

    // Hub thread.
    void UDPReceiver::processIncomingData (const juce::String& payload, const juce::String& senderAddress)
    {
        if (payload != lastPayload)
        {
            lastPayload = payload;
            lastParts = DeviceStateIntake::splitDatagram (payload);
        }

        if (! lastParts.has_value())
            return;

        bool mustPost = false;

        {
            const juce::ScopedLock sl (pendingLock);

            // A waiting state must still be replaced by this one, even when
            // this one equals what the tree holds: the latest state wins.
            if (! deliveryPosted && treeHolds (*lastParts))
                return;

            pendingState = PendingState { *lastParts, senderAddress };
            mustPost = ! deliveryPosted;
            deliveryPosted = true;
        }

        if (mustPost)
            postDelivery();
    }

    // Any thread, with deliveryPosted set by the caller.
    void UDPReceiver::postDelivery()
    {
        ++messagesWaiting;

        const auto posted = juce::MessageManager::callAsync ([weakThis = selfReference]
        {
            if (auto* receiver = weakThis.get())
            {
                --receiver->messagesWaiting;
                receiver->applyLatestState();
            }
        });

        if (! posted)
        {
            --messagesWaiting;
            const juce::ScopedLock sl (pendingLock);
            deliveryPosted = false;
        }
    }

    // With pendingLock held. The comparison the tree itself makes before it
    // tells anyone of a change.
    bool UDPReceiver::treeHolds (const DeviceStateIntake::DatagramParts& parts) const
    {
        return treeKnobs.isString() && treeComp.isString()
            && treeKnobs.toString() == parts.knobs && treeComp.toString() == parts.comp;
    }

    // Message thread.
    void UDPReceiver::applyLatestState()
    {
        std::optional<PendingState> state;

        // The delivery counts as under way until the state is in the tree: a
        // datagram arriving meanwhile waits as the next state rather than
        // being compared with the tree as it was before this one.
        {
            const juce::ScopedLock sl (pendingLock);
            state.swap (pendingState);
        }

        // The unit may have been switched while the state waited.
        if (state.has_value() && deviceIpValue.toString() == state->senderAddress)
        {
            knobsJsonValue = state->parts.knobs;
            compJsonValue = state->parts.comp;
        }

        bool stateArrivedMeanwhile = false;

        {
            const juce::ScopedLock sl (pendingLock);
            stateArrivedMeanwhile = pendingState.has_value();
            deliveryPosted = stateArrivedMeanwhile;
        }

        if (stateArrivedMeanwhile)
            postDelivery();
    }
} // namespace KSW
