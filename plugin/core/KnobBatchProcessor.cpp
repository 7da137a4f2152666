#include "plugin/core/KnobBatchProcessor.h"

#include "plugin/core/UnitHttpRequest.h"

#include <algorithm>

//==============================================================================
class KnobBatchProcessor::RequestJob final : public juce::ThreadPoolJob
{
public:
    RequestJob (KnobRequest requestToSend, std::atomic<bool>& inFlightFlag)
        : juce::ThreadPoolJob ("Knob request"), request (std::move (requestToSend)), inFlight (inFlightFlag)
    {
    }

    JobStatus runJob() override
    {
        juce::Thread::setCurrentThreadName (senderThreadName);
        sendRequest (request, Platform::AbortCheck ([this] { return shouldExit(); }));
        inFlight = false;
        return jobHasFinished;
    }

private:
    const KnobRequest request;
    std::atomic<bool>& inFlight;
};

//==============================================================================
KnobBatchProcessor::KnobBatchProcessor() = default;

KnobBatchProcessor::~KnobBatchProcessor()
{
    stopTimer();
    cancelPendingUpdate();

    // A request under way is asked to stop and given a moment; one not yet
    // started is dropped, and so is everything still pending.
    pool.removeAllJobs (true, shutdownWaitMs);
}

void KnobBatchProcessor::queue (const juce::String& controlNumber, float value,
                                const juce::String& unitAddress, int httpPort)
{
    auto text = KnobRequest::valueText (value);

    {
        const juce::ScopedLock sl (lock);
        pending[controlNumber] = std::move (text);
        targetIp = unitAddress;
        targetPort = httpPort;
    }

    wakeUp();
}

void KnobBatchProcessor::queueForUnit (const juce::String& controlNumber, float value,
                                       const juce::String& unitAddress, int httpPort)
{
    if (! isUnitAddress (unitAddress))
        return;

    auto text = KnobRequest::valueText (value);

    {
        const juce::ScopedLock sl (lock);
        auto merged = std::find_if (unitBound.begin(), unitBound.end(), [&] (const KnobRequest& request)
        {
            return request.address == unitAddress && request.port == httpPort;
        });

        if (merged == unitBound.end())
            merged = unitBound.insert (unitBound.end(), KnobRequest { unitAddress, httpPort, {} });

        merged->pairs[controlNumber] = std::move (text);
    }

    wakeUp();
}

// A change queued after the tick found nothing to send has its update
// posted after that tick, so the tick that stopped is started again.
void KnobBatchProcessor::wakeUp()
{
    if (juce::MessageManager::existsAndIsCurrentThread())
        handleAsyncUpdate();
    else
        triggerAsyncUpdate();
}

void KnobBatchProcessor::handleAsyncUpdate()
{
    idleTicks = 0;

    if (! isTimerRunning())
        startTimer (tickIntervalMs);
}

// Message thread, every tick. Holds the lock only to take the next batch;
// the network is left to the pool.
void KnobBatchProcessor::timerCallback()
{
    KnobRequest next;

    {
        const juce::ScopedLock sl (lock);

        if (requestInFlight.load())
            return;

        if (! unitBound.empty())
        {
            next = std::move (unitBound.front());
            unitBound.erase (unitBound.begin());
        }
        else if (! pending.empty())
        {
            if (isUnitAddress (targetIp))
                next = KnobRequest { targetIp, targetPort, std::move (pending) };

            // Without a unit to send to, the values are dropped as a failed
            // request would drop them.
            pending.clear();
        }

        if (next.pairs.empty())
        {
            if (++idleTicks < idleTicksBeforeRest)
                return;
        }
        else
        {
            requestInFlight = true;
        }
    }

    if (next.pairs.empty())
    {
        stopTimer();
        idleTicks = 0;
        return;
    }

    idleTicks = 0;
    pool.addJob (new RequestJob (std::move (next), requestInFlight), true);
}

void KnobBatchProcessor::sendRequest (const KnobRequest& request, const Platform::AbortCheck& abort)
{
    KSW::UnitHttpRequest::Limits limits;
    limits.connectTimeoutMs = connectTimeoutMs;
    limits.answerTimeoutMs = answerTimeoutMs;

    // Nothing is retried or reported: the next change of a control sends
    // its then-current value.
    KSW::UnitHttpRequest::get (request.address, request.port, request.pathAndQuery(), limits, abort);
}

bool KnobBatchProcessor::isUnitAddress (const juce::String& address)
{
    const auto parsed = Platform::parseIpv4 (address);
    return parsed.has_value() && ! Platform::isThisNetworkAddress (*parsed);
}
