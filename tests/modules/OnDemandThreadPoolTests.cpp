#include <gtest/gtest.h>

#include "modules/common/OnDemandThreadPool.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    using KSW::OnDemandThreadPool;

    // Long enough for any job here on a loaded machine; every wait below
    // returns as soon as its condition holds.
    constexpr int generousMs = 5000;

    // Short, so that a test sees a pool end its threads quickly.
    constexpr int shortIdleMs = 30;

    // The framework names every pool thread so.
    int poolThreads()
    {
        int count = 0;

        for (const auto& task : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*",
                                                               juce::File::findDirectories))
        {
            std::ifstream comm (task.getFile().getChildFile ("comm").getFullPathName().toStdString());
            std::string line;

            if (std::getline (comm, line) && line == "Pool")
                ++count;
        }

        return count;
    }

    // Waits without running the message loop: pools end their threads
    // without it.
    bool waitFor (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        return true;
    }

    // A job that runs until it is asked to stop or released.
    class HeldJob final : public juce::ThreadPoolJob
    {
    public:
        HeldJob() : juce::ThreadPoolJob ("held") {}

        JobStatus runJob() override
        {
            started = true;

            for (int i = 0; i < generousMs && ! shouldExit() && ! released; ++i)
                juce::Thread::sleep (1);

            sawExitRequest = shouldExit();
            finished = true;
            return jobHasFinished;
        }

        std::atomic<bool> started { false };
        std::atomic<bool> released { false };
        std::atomic<bool> sawExitRequest { false };
        std::atomic<bool> finished { false };
    };

    //==============================================================================
    TEST (OnDemandThreadPool, HasNoThreadsUntilItsFirstJobAndThenRunsAsManyJobsAtOnceAsItHasThreads)
    {
        const auto before = poolThreads();
        OnDemandThreadPool pool (3);

        EXPECT_FALSE (pool.hasThreads());
        EXPECT_EQ (pool.getNumJobs(), 0);
        EXPECT_EQ (poolThreads(), before);
        EXPECT_EQ (pool.getNumThreads(), 3);

        // Each job waits for the other two: they finish only if all three run at once.
        std::atomic<int> running { 0 };
        std::atomic<int> finished { 0 };

        for (int i = 0; i < 3; ++i)
        {
            pool.addJob ([&]
            {
                ++running;

                if (waitFor ([&] { return running.load() == 3; }, generousMs))
                    ++finished;
            });
        }

        // Each thread names itself as it starts.
        EXPECT_TRUE (pool.hasThreads());
        EXPECT_TRUE (waitFor ([&] { return poolThreads() == before + 3; }, generousMs));
        ASSERT_TRUE (waitFor ([&] { return finished.load() == 3; }, generousMs));
        EXPECT_EQ (running.load(), 3);
    }

    TEST (OnDemandThreadPool, EndsItsThreadsOnceIdleAndMakesNewOnesForTheNextJob)
    {
        const auto before = poolThreads();
        OnDemandThreadPool pool (2, shortIdleMs);

        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE (round);
            std::atomic<bool> ran { false };
            pool.addJob ([&] { ran = true; });

            ASSERT_TRUE (waitFor ([&] { return ran.load(); }, generousMs));
            ASSERT_TRUE (waitFor ([&] { return ! pool.hasThreads(); }, generousMs));
            EXPECT_TRUE (waitFor ([&] { return poolThreads() == before; }, generousMs));
        }
    }

    TEST (OnDemandThreadPool, KeepsItsThreadsWhileAJobRunsHoweverLong)
    {
        OnDemandThreadPool pool (1, shortIdleMs);
        auto* job = new HeldJob();
        pool.addJob (job, true);

        // Many idle periods pass while the job runs.
        ASSERT_TRUE (waitFor ([&] { return job->started.load(); }, generousMs));
        std::this_thread::sleep_for (std::chrono::milliseconds (10 * shortIdleMs));
        EXPECT_TRUE (pool.hasThreads());
        EXPECT_EQ (pool.getNumJobs(), 1);

        job->released = true;
        ASSERT_TRUE (waitFor ([&] { return ! pool.hasThreads(); }, generousMs));
        EXPECT_EQ (pool.getNumJobs(), 0);
    }

    // A one-thread pool is what keeps outcomes in the order of the work: jobs
    // added in bursts, with the pool ended and made again between them, all
    // run, once each, in the order they were added.
    TEST (OnDemandThreadPool, ASingleThreadRunsEveryJobOnceInOrderAcrossItsEnds)
    {
        OnDemandThreadPool pool (1, 1);
        constexpr int numBursts = 20;
        constexpr int jobsPerBurst = 10;

        std::mutex lock;
        std::vector<int> order;
        int ends = 0;

        for (int burst = 0; burst < numBursts; ++burst)
        {
            for (int i = burst * jobsPerBurst; i < (burst + 1) * jobsPerBurst; ++i)
            {
                pool.addJob ([&, i]
                {
                    const std::lock_guard<std::mutex> guard (lock);
                    order.push_back (i);
                });
            }

            if (waitFor ([&] { return ! pool.hasThreads(); }, generousMs))
                ++ends;
        }

        EXPECT_EQ (ends, numBursts);

        const std::lock_guard<std::mutex> guard (lock);
        ASSERT_EQ ((int) order.size(), numBursts * jobsPerBurst);

        for (int i = 0; i < (int) order.size(); ++i)
            ASSERT_EQ (order[(size_t) i], i);
    }

    // Jobs added from several threads at once while the pool keeps ending
    // and starting: every one runs, once.
    TEST (OnDemandThreadPool, JobsAddedFromManyThreadsWhileItEndsAndStartsAllRunOnce)
    {
        OnDemandThreadPool pool (2, 1);
        constexpr int numAdders = 4;
        constexpr int jobsPerAdder = 100;

        std::atomic<int> ran { 0 };
        std::vector<std::thread> adders;

        for (int a = 0; a < numAdders; ++a)
        {
            adders.emplace_back ([&]
            {
                for (int i = 0; i < jobsPerAdder; ++i)
                {
                    pool.addJob ([&] { ++ran; });

                    if (i % 10 == 9)
                        std::this_thread::sleep_for (std::chrono::milliseconds (3));
                }
            });
        }

        for (auto& adder : adders)
            adder.join();

        EXPECT_TRUE (waitFor ([&] { return ran.load() == numAdders * jobsPerAdder; }, generousMs));
        EXPECT_TRUE (waitFor ([&] { return ! pool.hasThreads(); }, generousMs));
        EXPECT_EQ (ran.load(), numAdders * jobsPerAdder);
    }

    TEST (OnDemandThreadPool, RemovingAllJobsStopsTheRunningOneAndDropsTheQueued)
    {
        HeldJob running;
        OnDemandThreadPool pool (1);

        // Nothing to remove without threads.
        EXPECT_TRUE (pool.removeAllJobs (true, 0));

        std::atomic<bool> queuedRan { false };
        pool.addJob (&running, false);
        pool.addJob ([&] { queuedRan = true; });
        ASSERT_TRUE (waitFor ([&] { return running.started.load(); }, generousMs));

        EXPECT_TRUE (pool.removeAllJobs (true, generousMs));
        EXPECT_TRUE (running.finished.load());
        EXPECT_TRUE (running.sawExitRequest.load());
        EXPECT_EQ (pool.getNumJobs(), 0);

        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        EXPECT_FALSE (queuedRan.load());
    }

    TEST (OnDemandThreadPool, DestructionStopsARunningJobAndWaitsForIt)
    {
        HeldJob job;

        {
            OnDemandThreadPool pool (1);
            pool.addJob (&job, false);
            ASSERT_TRUE (waitFor ([&] { return job.started.load(); }, generousMs));
        }

        EXPECT_TRUE (job.finished.load());
        EXPECT_TRUE (job.sawExitRequest.load());
    }
} // namespace
