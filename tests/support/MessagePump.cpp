#include "tests/support/MessagePump.h"

#include <atomic>
#include <thread>

namespace juce
{
    // JUCE's Linux message queue dispatch; plug-ins may not run modal loops,
    // so the tests drive the queue through the call the dispatch loop uses.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace TestSupport
{
    bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
    {
        jassert (juce::MessageManager::getInstance()->isThisTheMessageThread());

        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        for (;;)
        {
            if (done())
                return true;

            if (juce::Time::getMillisecondCounterHiRes() >= deadline)
                return done();

            if (! juce::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (1);
        }
    }

    void pumpFor (int durationMs)
    {
        pumpUntil ([] { return false; }, durationMs);
    }

    bool runOffMessageThread (std::function<void()> job, int timeoutMs)
    {
        std::atomic<bool> finished { false };

        std::thread worker ([&]
        {
            job();
            finished = true;
        });

        const auto ok = pumpUntil ([&] { return finished.load(); }, timeoutMs);

        // A job that overran still has to end before its captures go away.
        worker.join();
        return ok;
    }
} // namespace TestSupport
