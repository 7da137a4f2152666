#pragma once

#include "modules/common/OnDemandThreadPool.h"
#include "platform/Sockets.h"
#include "plugin/core/KnobRequest.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <vector>

// Carries every control change of one plug-in instance to its unit.
//
// Callers on any thread hand it a control number, a value and the unit's
// address and HTTP port. It keeps only the latest value of each control and,
// every 5 ms on the message thread, sends everything pending as one
// "/knob?" request on a worker thread of its own, so neither the caller nor
// the message thread ever waits for the network.
//
// At most one request is under way at a time: a later batch never races an
// earlier one to the unit, so a newer value can never be overwritten by an
// older one arriving late. That is only affordable because every request is
// bounded as a whole (connect time-out, then one time-out for the answer);
// changes made meanwhile keep merging into the pending batch.
//
// The tick runs while there is something to send and for a second after the
// last change, then rests until the next one: a host holds many instances
// that send nothing for hours, and a 5 ms timer each would keep the message
// thread and the framework's timer thread busy for nothing.
class KnobBatchProcessor : private juce::Timer,
                           private juce::AsyncUpdater
{
public:
    static constexpr int tickIntervalMs = 5;
    static constexpr int idleTicksBeforeRest = 200;

    // One request at a time needs one thread. The thread exists only while
    // requests come: an idle pool thread would wake twice a second, in
    // every instance of the host.
    static constexpr int numSenderThreads = 1;
    static constexpr int connectTimeoutMs = 100;
    static constexpr int answerTimeoutMs = 300;

    // How long destruction waits for a request under way before dropping it.
    static constexpr int shutdownWaitMs = 100;

    // The name the pool's threads carry once they have sent.
    static constexpr const char* senderThreadName = "Knob sender";

    KnobBatchProcessor();
    ~KnobBatchProcessor() override;

    // Sets the pending value of one control (replacing an earlier one) and
    // makes the given unit the target of the whole pending batch. Any thread;
    // never waits for the network.
    void queue (const juce::String& controlNumber, float value, const juce::String& unitAddress, int httpPort);

    // A value meant for this one unit only: it never joins the common batch,
    // so it can neither follow that batch to another unit nor pull that
    // batch's values to this one. Values for the same unit merge (the latest
    // per control wins) and go in a request of their own, after the requests
    // already under way and before the common batch.
    void queueForUnit (const juce::String& controlNumber, float value, const juce::String& unitAddress, int httpPort);

private:
    class RequestJob;

    void timerCallback() override;

    // Starts the tick unless it runs; any thread (off the message thread
    // through the asynchronous update).
    void wakeUp();
    void handleAsyncUpdate() override;

    // Sends one request and waits for the head of the unit's reply, within
    // the connect and answer time-outs; failures are dropped.
    static void sendRequest (const KnobRequest& request, const Platform::AbortCheck& abort);

    // Requests go only to a usable IPv4 address: never to an empty or
    // malformed one, nor to 0.0.0.0/8, which would reach this very host.
    static bool isUnitAddress (const juce::String& address);

    juce::CriticalSection lock;                // guards everything up to the pool, and the target
    KnobRequest::Pairs pending;                // the common batch
    std::vector<KnobRequest> unitBound;        // requests for one unit each, oldest first
    std::atomic<bool> requestInFlight { false };

    KSW::OnDemandThreadPool pool { numSenderThreads };

    juce::String targetIp;
    int targetPort = 80;

    int idleTicks = 0;                         // message thread

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KnobBatchProcessor)
};
