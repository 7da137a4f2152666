#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace KSW
{
    // A `juce::ThreadPool` of a fixed number of threads that exist only while
    // there is work for them.
    //
    // Every idle thread of a framework pool wakes twice a second to look for
    // work, and a host may hold dozens of instances that each own several
    // pools yet do nothing for hours. So the pool is made when its first job
    // comes, and once no job has been added for `idleReleaseMs` and none is
    // queued or running, its threads are ended. The next job makes a new
    // pool. Jobs see a plain framework pool: they run on its threads, as many
    // at once as it has threads, in the order they were added, and
    // `juce::ThreadPoolJob::shouldExit` works as usual.
    //
    // Idle pools are ended by one thread for the whole process, which sleeps
    // while no pool has threads: never by the message thread, which must not
    // wait for threads to end.
    class OnDemandThreadPool final
    {
    public:
        // How long a pool without work keeps its threads: less than the
        // framework's half-second look for work, so an idle thread is ended
        // before it ever wakes.
        static constexpr int defaultIdleReleaseMs = 250;

        explicit OnDemandThreadPool (int numberOfThreads, int idleReleaseMs = defaultIdleReleaseMs);

        // Ends the threads; a job still running is asked to stop and waited
        // for, as the framework pool's own destructor does.
        ~OnDemandThreadPool();

        // Any thread, a job of this pool's included.
        void addJob (juce::ThreadPoolJob* job, bool deleteJobWhenFinished);
        void addJob (std::function<void()> job);

        // As `juce::ThreadPool::removeAllJobs`. Call it from outside the
        // pool's jobs. Without threads there is nothing to remove: true.
        bool removeAllJobs (bool interruptRunningJobs, int timeOutMs);

        // Jobs queued or running. Any thread.
        int getNumJobs() const;

        // The threads the pool runs its jobs on while it has them.
        int getNumThreads() const noexcept { return numThreads; }

        // Whether the threads exist at the moment. Any thread.
        bool hasThreads() const;

    private:
        class Keeper;
        using SteadyClock = std::chrono::steady_clock;

        // What the keeper finds when it looks at this pool.
        struct IdleCheck
        {
            std::shared_ptr<juce::ThreadPool> ended;            // to be destroyed by the keeper
            std::optional<SteadyClock::time_point> lookAgainAt; // none: stop watching
        };

        IdleCheck checkIdle (SteadyClock::time_point now);

        // Adds a job through `add`, making the pool first when there is none.
        void addWith (const std::function<void (juce::ThreadPool&)>& add);

        const int numThreads;
        const SteadyClock::duration idleRelease;
        const std::shared_ptr<Keeper> keeper;

        mutable juce::CriticalSection lock;

        // Shared only with the keeper while it ends the pool, and with a
        // caller of removeAllJobs while it waits.
        std::shared_ptr<juce::ThreadPool> pool;
        SteadyClock::time_point lastJobAdded;

        JUCE_DECLARE_NON_COPYABLE (OnDemandThreadPool)
    };
} // namespace KSW
