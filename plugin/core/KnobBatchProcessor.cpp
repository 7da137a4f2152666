#include "plugin/core/KnobBatchProcessor.h"

#include "plugin/core/UnitHttpRequest.h"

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
KnobBatchProcessor::KnobBatchProcessor()
{
    startTimer (tickIntervalMs);
}

KnobBatchProcessor::~KnobBatchProcessor()
{
    stopTimer();

    // A request under way is asked to stop and given a moment; one not yet
    // started is dropped, and so is everything still pending.
    pool.removeAllJobs (true, shutdownWaitMs);
}

void KnobBatchProcessor::queue (const juce::String& controlNumber, float value,
                                const juce::String& unitAddress, int httpPort)
{
    auto text = KnobRequest::valueText (value);

    const juce::ScopedLock sl (lock);
    pending[controlNumber] = std::move (text);
    targetIp = unitAddress;
    targetPort = httpPort;
}

void KnobBatchProcessor::queueForUnit (const juce::String& controlNumber, float value,
                                       const juce::String& unitAddress, int httpPort)
{
    if (! isUnitAddress (unitAddress))
        return;

    auto text = KnobRequest::valueText (value);

    const juce::ScopedLock sl (lock);

    for (auto& request : unitBound)
    {
        if (request.address == unitAddress && request.port == httpPort)
        {
            request.pairs[controlNumber] = std::move (text);
            return;
        }
    }

    KnobRequest request { unitAddress, httpPort, {} };
    request.pairs[controlNumber] = std::move (text);
    unitBound.push_back (std::move (request));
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
            return;

        requestInFlight = true;
    }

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
