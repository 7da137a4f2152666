#pragma once

#include "modules/common/OnDemandThreadPool.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace KSW
{
    // Runs the network waits that the device link must not make on the
    // message thread (reachability probes, port queries), one after the
    // other on a thread of its own, and hands each outcome back to the
    // message thread in the order the work was submitted. Outcomes thus
    // reach the state tree in the order of the state changes that asked for
    // them, as they would if the waits had been made on the message thread.
    class OrderedProbeWorker
    {
    public:
        // What to do on the message thread with a finished wait.
        using Outcome = std::function<void()>;

        // The wait itself, run on the worker's thread. It returns the step
        // to take on the message thread, or nothing.
        using Work = std::function<Outcome()>;

        OrderedProbeWorker();
        ~OrderedProbeWorker();

        // Any thread. Does nothing once the worker has been stopped.
        void submit (Work work);

        // Drops the work not yet started and waits for the running one,
        // whose waits the caller must already have cut short (the owner's
        // network modules abort their requests). Outcomes not yet delivered
        // are dropped. The worker takes no more work afterwards.
        void stop();

        // Work submitted and not yet finished (outcomes may still be on
        // their way to the message thread).
        int getNumPending() const noexcept;

    private:
        OnDemandThreadPool thread { 1 };

        // Shared with every outcome in the message queue, so that one
        // delivered after stop() finds it cleared.
        std::shared_ptr<std::atomic<bool>> running { std::make_shared<std::atomic<bool>> (true) };

        JUCE_DECLARE_NON_COPYABLE (OrderedProbeWorker)
    };
} // namespace KSW
