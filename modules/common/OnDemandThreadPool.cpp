#include "modules/common/OnDemandThreadPool.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace KSW
{
    namespace
    {
        // Ending idle pools takes the keeper a few milliseconds at most.
        constexpr int keeperStopTimeoutMs = 10000;
    } // namespace

    //==============================================================================
    // Looks after every on-demand pool of the process that has threads, and
    // ends each once it has been idle long enough. Sleeps until the next pool
    // is due, and for good while no pool has threads. Lives while any
    // on-demand pool exists.
    class OnDemandThreadPool::Keeper final : private juce::Thread
    {
    public:
        static std::shared_ptr<Keeper> getInstance()
        {
            static std::mutex instanceMutex;
            static std::weak_ptr<Keeper> instance;

            const std::lock_guard<std::mutex> guard (instanceMutex);

            if (auto live = instance.lock())
                return live;

            auto fresh = std::make_shared<Keeper>();
            fresh->startThread();
            instance = fresh;
            return fresh;
        }

        Keeper() : juce::Thread ("Pool keeper") {}

        ~Keeper() override
        {
            // Woken out of its wait by stopThread.
            stopThread (keeperStopTimeoutMs);
        }

        // Any thread, never with the pool's lock held.
        void watch (OnDemandThreadPool* pool)
        {
            {
                const juce::ScopedLock sl (lock);
                watched.addIfNotAlreadyThere (pool);
            }

            notify();
        }

        // Once this returns the keeper does not look at `pool` again.
        void unwatch (OnDemandThreadPool* pool)
        {
            const juce::ScopedLock sl (lock);
            watched.removeFirstMatchingValue (pool);
        }

    private:
        void run() override
        {
            while (! threadShouldExit())
            {
                std::vector<std::shared_ptr<juce::ThreadPool>> ended;
                std::optional<SteadyClock::time_point> nextLook;

                {
                    const juce::ScopedLock sl (lock);
                    const auto now = SteadyClock::now();

                    for (int i = watched.size(); --i >= 0;)
                    {
                        auto check = watched.getUnchecked (i)->checkIdle (now);

                        if (check.ended != nullptr)
                            ended.push_back (std::move (check.ended));

                        if (! check.lookAgainAt.has_value())
                            watched.remove (i);
                        else if (! nextLook.has_value() || *check.lookAgainAt < *nextLook)
                            nextLook = check.lookAgainAt;
                    }
                }

                // The threads end outside the lock: a pool's owner may add
                // work or go meanwhile.
                ended.clear();

                if (threadShouldExit())
                    break;

                if (! nextLook.has_value())
                {
                    wait (-1);
                    continue;
                }

                const auto left = std::chrono::ceil<std::chrono::milliseconds> (*nextLook - SteadyClock::now()).count();

                if (left > 0)
                    wait ((int) juce::jmin<decltype (left)> (left, std::numeric_limits<int>::max()));
            }
        }

        juce::CriticalSection lock;                  // taken before any pool's lock
        juce::Array<OnDemandThreadPool*> watched;    // not owned; each at most once

        JUCE_DECLARE_NON_COPYABLE (Keeper)
    };

    //==============================================================================
    OnDemandThreadPool::OnDemandThreadPool (int numberOfThreads, int releaseAfterMs)
        : numThreads (juce::jmax (1, numberOfThreads)),
          idleRelease (std::chrono::milliseconds (juce::jmax (1, releaseAfterMs))),
          keeper (Keeper::getInstance())
    {
    }

    OnDemandThreadPool::~OnDemandThreadPool()
    {
        keeper->unwatch (this);

        std::shared_ptr<juce::ThreadPool> ending;

        {
            const juce::ScopedLock sl (lock);
            ending = std::move (pool);
        }

        // The framework pool's destructor stops its jobs and threads.
        ending.reset();
    }

    void OnDemandThreadPool::addWith (const std::function<void (juce::ThreadPool&)>& add)
    {
        bool madeThePool = false;

        {
            const juce::ScopedLock sl (lock);

            if (pool == nullptr)
            {
                pool = std::make_shared<juce::ThreadPool> (numThreads);
                madeThePool = true;
            }

            add (*pool);
            lastJobAdded = SteadyClock::now();
        }

        // Outside the lock: the keeper takes its own lock first.
        if (madeThePool)
            keeper->watch (this);
    }

    void OnDemandThreadPool::addJob (juce::ThreadPoolJob* job, bool deleteJobWhenFinished)
    {
        if (job != nullptr)
            addWith ([&] (juce::ThreadPool& threads) { threads.addJob (job, deleteJobWhenFinished); });
    }

    void OnDemandThreadPool::addJob (std::function<void()> job)
    {
        if (job != nullptr)
            addWith ([&] (juce::ThreadPool& threads) { threads.addJob (std::move (job)); });
    }

    bool OnDemandThreadPool::removeAllJobs (bool interruptRunningJobs, int timeOutMs)
    {
        std::shared_ptr<juce::ThreadPool> current;

        {
            const juce::ScopedLock sl (lock);
            current = pool;
        }

        // Waited for without the lock: a running job may add another.
        return current == nullptr || current->removeAllJobs (interruptRunningJobs, timeOutMs);
    }

    int OnDemandThreadPool::getNumJobs() const
    {
        const juce::ScopedLock sl (lock);
        return pool != nullptr ? pool->getNumJobs() : 0;
    }

    bool OnDemandThreadPool::hasThreads() const
    {
        const juce::ScopedLock sl (lock);
        return pool != nullptr;
    }

    // The keeper's thread, with the keeper's lock held.
    OnDemandThreadPool::IdleCheck OnDemandThreadPool::checkIdle (SteadyClock::time_point now)
    {
        const juce::ScopedLock sl (lock);
        IdleCheck check;

        if (pool == nullptr)
            return check;

        const auto idleFrom = lastJobAdded + idleRelease;

        if (pool->getNumJobs() > 0)
            check.lookAgainAt = std::max (idleFrom, now + idleRelease);
        else if (now < idleFrom)
            check.lookAgainAt = idleFrom;
        else
            check.ended = std::move (pool);   // a job added from now on makes a new pool

        return check;
    }
} // namespace KSW
