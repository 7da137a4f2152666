#include "plugin/core/OrderedProbeWorker.h"

namespace KSW
{
    namespace
    {
        // Every wait of the work is abortable and bounded, so the first
        // wait ends quickly at shutdown; a job that still runs after it is
        // waited for to the end rather than left using what is destroyed.
        constexpr int stopWaitMs = 10000;
    } // namespace

    OrderedProbeWorker::OrderedProbeWorker() = default;

    OrderedProbeWorker::~OrderedProbeWorker()
    {
        stop();
    }

    void OrderedProbeWorker::submit (Work work)
    {
        if (! running->load() || work == nullptr)
            return;

        // One thread takes the jobs in the order they were added, and each
        // posts its outcome before the next starts: the message queue then
        // holds the outcomes in submission order.
        thread.addJob ([work = std::move (work), alive = running]
        {
            if (! alive->load())
                return;

            auto outcome = work();

            if (outcome == nullptr || ! alive->load())
                return;

            juce::MessageManager::callAsync ([outcome = std::move (outcome), alive]
            {
                if (alive->load())
                    outcome();
            });
        });
    }

    void OrderedProbeWorker::stop()
    {
        running->store (false);

        if (! thread.removeAllJobs (true, stopWaitMs))
            thread.removeAllJobs (true, -1);
    }

    int OrderedProbeWorker::getNumPending() const noexcept
    {
        return thread.getNumJobs();
    }
} // namespace KSW
