/*
 * Exercises InstanceRegistry in two ways. The first test covers the process-wide registry: every
 * PluginProcessor joins it on construction and leaves it on destruction, and the registry lives
 * only as long as something holds it. The fixture tests use private registries whose callbacks
 * record calls. They check that broadcastParameterChange reaches every other entry in the order
 * the entries were added, and that callbacks run after the registry's lock is released. They also
 * check that removeEntry waits for a call already under way, that no call follows it, and that it
 * never waits for a call it was made from.
 */
#include <gtest/gtest.h>

#include "plugin/core/InstanceRegistry.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/support/TemporaryUserFolders.h"

#include <chrono>
#include <future>
#include <thread>

namespace
{
    using KSW::InstanceRegistry;
    using KSW::PluginProcessor;

    // Limit for waits that should end quickly: long enough that a slow machine does not fail the
    // test, short enough that a hang shows as a failure.
    constexpr auto generous = std::chrono::seconds (10);

    //==========================================================================
    TEST (ProcessWideRegistry, ListsEveryLiveInstanceAndStartsAfreshAfterTheLastHasGone)
    {
        const TestSupport::TemporaryUserFolders folders;
        // A weak pointer lets the test watch the registry's lifetime without keeping the registry
        // alive itself.
        std::weak_ptr<InstanceRegistry> first;

        {
            // No addEntry call is made here: constructing the processor is enough to list it, so
            // the count is 1.
            auto one = std::make_unique<PluginProcessor>();
            auto registry = InstanceRegistry::getInstance();
            first = registry;
            EXPECT_EQ (registry->getNumEntries(), 1);

            auto two = std::make_unique<PluginProcessor>();
            // While a holder exists, getInstance hands back the same object rather than a new one.
            EXPECT_EQ (InstanceRegistry::getInstance(), registry);
            EXPECT_EQ (registry->getNumEntries(), 2);

            // Destroying a processor takes its entry out: the count drops from 2 to 1.
            two.reset();
            EXPECT_EQ (registry->getNumEntries(), 1);
        }

        // Both processors and the only shared_ptr went out of scope above, so an expired pointer
        // shows the registry is freed with its last holder.
        EXPECT_TRUE (first.expired()) << "the registry outlived its last holder";

        // The new registry starts empty, so only this processor is counted, with no leftover
        // entries.
        const auto again = std::make_unique<PluginProcessor>();
        EXPECT_EQ (InstanceRegistry::getInstance()->getNumEntries(), 1);
    }

    //==========================================================================
    // A registry of its own, so that the instances' own entries in the
    // process-wide one stay out of the way. The instances only serve as
    // owners; the calls go to recorders.
    class Registry : public ::testing::Test
    {
    protected:
        // One recorded callback call; receiver is the fixture index of the owner whose callback
        // ran.
        struct Call
        {
            int receiver;
            juce::String unitAddress;
            int index;
            float value;
        };

        TestSupport::TemporaryUserFolders folders;
        // The processors only serve as distinct owner keys; their own registration goes to the
        // process-wide registry, not to this one.
        std::unique_ptr<PluginProcessor> instances[3] { std::make_unique<PluginProcessor>(),
                                                         std::make_unique<PluginProcessor>(),
                                                         std::make_unique<PluginProcessor>() };
        // Created directly rather than through getInstance, so it starts empty and is separate
        // from the processors' own entries.
        std::shared_ptr<InstanceRegistry> registry = std::make_shared<InstanceRegistry>();

        // Guards calls, because callbacks can run on threads other than the test thread.
        std::mutex callLock;
        std::vector<Call> calls;

        PluginProcessor* owner (int i) { return instances[i].get(); }

        void addRecorder (int i)
        {
            // Each recorder captures its index, so a recorded call names the owner it was
            // registered for.
            registry->addEntry (owner (i), [this, i] (const juce::String& unitAddress, int index, float value)
            {
                const std::lock_guard<std::mutex> guard (callLock);
                calls.push_back ({ i, unitAddress, index, value });
            });
        }

        // Clears earlier calls, broadcasts index 3 with value 100 from sender, and returns the
        // receivers in call order. Example: with recorders 0, 1 and 2 and sender 1, the result is
        // {0, 2}.
        std::vector<int> receiversOf (int sender, const juce::String& unitAddress = "127.0.0.2")
        {
            {
                const std::lock_guard<std::mutex> guard (callLock);
                calls.clear();
            }

            // Calls is read right after this returns, so the test relies on every callback having
            // run before the broadcast returns.
            registry->broadcastParameterChange (owner (sender), unitAddress, 3, 100.0f);

            const std::lock_guard<std::mutex> guard (callLock);
            std::vector<int> receivers;

            for (const auto& call : calls)
                receivers.push_back (call.receiver);

            return receivers;
        }
    };

    TEST_F (Registry, AChangeReachesEveryOtherInstanceInRegistrationOrder)
    {
        addRecorder (0);
        addRecorder (1);
        addRecorder (2);
        // A second entry for owner 1 with an empty function: getNumEntries counts it, giving 4,
        // but the broadcast skips it.
        registry->addEntry (owner (1), {});   // an entry nobody can call is passed over
        EXPECT_EQ (registry->getNumEntries(), 4);

        // The sender's own entry is skipped and the rest are called in the order they were added.
        EXPECT_EQ (receiversOf (1), (std::vector<int> { 0, 2 }));

        {
            const std::lock_guard<std::mutex> guard (callLock);
            // Each receiver gets the broadcast's unit address, index and value unchanged.
            ASSERT_EQ (calls.size(), 2u);
            EXPECT_EQ (calls[0].unitAddress, "127.0.0.2");
            EXPECT_EQ (calls[0].index, 3);
            EXPECT_EQ (calls[0].value, 100.0f);
        }

        // Without a unit there is nothing to share.
        EXPECT_TRUE (receiversOf (0, {}).empty());

        // One instance alone has nobody to tell.
        auto alone = std::make_shared<InstanceRegistry>();
        // The callback fails the test if it ever runs, so this checks that a lone entry is not
        // called with its own change.
        alone->addEntry (owner (0), [] (const juce::String&, int, float) { FAIL() << "an instance was called with its own change"; });
        alone->broadcastParameterChange (owner (0), "127.0.0.2", 3, 1.0f);
        EXPECT_EQ (alone->getNumEntries(), 1);
    }

    TEST_F (Registry, LeavingKeepsTheOthersInTheirOrder)
    {
        addRecorder (0);
        addRecorder (1);
        addRecorder (2);

        // Removing the middle entry leaves 0 and 2 in their original order.
        registry->removeEntry (owner (1));
        EXPECT_EQ (registry->getNumEntries(), 2);
        EXPECT_EQ (receiversOf (1), (std::vector<int> { 0, 2 }));

        // Back again, it is listed last.
        addRecorder (1);
        // Owner 1 was re-added after owner 2, so a broadcast from 2 reaches 0 and then 1.
        EXPECT_EQ (receiversOf (2), (std::vector<int> { 0, 1 }));

        // Removing an instance that is not listed changes nothing.
        registry->removeEntry (nullptr);
        // Nullptr matches no entry, so all three stay listed.
        EXPECT_EQ (registry->getNumEntries(), 3);
    }

    // A called instance may use the registry, also from another thread,
    // while the broadcast is still under way.
    TEST_F (Registry, InstancesAreCalledAfterTheLockIsReleased)
    {
        addRecorder (0);

        // Starts as deferred, so if the callback never ran, the check below fails too.
        std::future_status otherThread = std::future_status::deferred;
        registry->addEntry (owner (1), [this, &otherThread] (const juce::String&, int, float)
        {
            // While the broadcast is still inside this callback, another thread adds an entry and
            // reads the count. If the broadcast still held the registry's lock, that thread would
            // block and the wait would time out.
            auto elsewhere = std::async (std::launch::async, [this]
            {
                registry->addEntry (owner (2), {});
                return registry->getNumEntries();
            });

            otherThread = elsewhere.wait_for (generous);
        });

        registry->broadcastParameterChange (owner (0), "127.0.0.2", 1, 1.0f);
        EXPECT_EQ (otherThread, std::future_status::ready) << "the registry's lock was held during the call";
        // Recorder 0, owner 1's entry, and owner 2's entry added from the other thread.
        EXPECT_EQ (registry->getNumEntries(), 3);
    }

    TEST_F (Registry, LeavingWaitsForACallUnderWayAndNoCallFollows)
    {
        // Each finishing side takes the next step number, so the lower number finished first.
        std::atomic<int> step { 0 };
        std::atomic<bool> callEntered { false }, mayReturn { false };
        std::atomic<int> callsAfterLeaving { 0 }, callEndedAt { 0 }, removalEndedAt { 0 };
        std::atomic<bool> left { false };

        registry->addEntry (owner (1), [&] (const juce::String&, int, float)
        {
            // A call that starts after removeEntry returned is counted here; the test expects
            // none.
            if (left)
                ++callsAfterLeaving;

            callEntered = true;

            // Keeps the call busy, for up to about 10 s (1000 × 10 ms), until the test allows it
            // to return.
            for (int i = 0; i < 1000 && ! mayReturn; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));

            callEndedAt = ++step;
        });

        std::thread broadcaster ([&] { registry->broadcastParameterChange (owner (0), "127.0.0.2", 1, 1.0f); });

        for (int i = 0; i < 1000 && ! callEntered; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        ASSERT_TRUE (callEntered.load());

        // Removal runs on its own thread because it is expected to block until the call under way
        // ends.
        std::thread leaver ([&]
        {
            registry->removeEntry (owner (1));
            left = true;
            removalEndedAt = ++step;
        });

        // 200 ms gives removeEntry time to return if it did not wait for the call.
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        EXPECT_FALSE (left.load()) << "the instance left while it was still being called";

        mayReturn = true;
        broadcaster.join();
        leaver.join();

        // The call finishes at step 1, before the removal returns at step 2.
        EXPECT_LT (callEndedAt.load(), removalEndedAt.load());

        // The removed entry was the only one, so this broadcast has nobody to call and the count
        // is 0.
        registry->broadcastParameterChange (owner (0), "127.0.0.2", 1, 2.0f);
        EXPECT_EQ (callsAfterLeaving.load(), 0);
        EXPECT_EQ (registry->getNumEntries(), 0);
    }

    TEST_F (Registry, AnInstanceThatLeavesDuringABroadcastIsNotCalledByIt)
    {
        std::atomic<bool> leaverCalled { false };

        // While the broadcast is with the first instance, the second leaves
        // on another thread.
        registry->addEntry (owner (0), [this] (const juce::String&, int, float)
        {
            // Joining the thread here keeps the broadcast parked at entry 0 until entry 1 has been
            // removed. Removal waits only for calls to entry 1, so it does not block on this call.
            std::thread ([this] { registry->removeEntry (owner (1)); }).join();
        });

        registry->addEntry (owner (1), [&leaverCalled] (const juce::String&, int, float) { leaverCalled = true; });

        // Owner 2 is listed nowhere, so both entries are recipients; entry 1 would come next but
        // is gone by then.
        registry->broadcastParameterChange (owner (2), "127.0.0.2", 1, 1.0f);
        EXPECT_FALSE (leaverCalled.load());
        EXPECT_EQ (registry->getNumEntries(), 1);
    }

    TEST_F (Registry, AnInstanceLeavingFromInsideItsOwnCallDoesNotWaitForItself)
    {
        // The callback removes its own entry on the broadcasting thread. Waiting for calls under
        // way to that entry would mean waiting for itself.
        registry->addEntry (owner (1), [this] (const juce::String&, int, float) { registry->removeEntry (owner (1)); });

        // Run asynchronously so that a self-wait shows up as a time-out instead of a stuck test
        // thread.
        auto broadcast = std::async (std::launch::async, [this]
        {
            registry->broadcastParameterChange (owner (0), "127.0.0.2", 1, 1.0f);
        });

        ASSERT_EQ (broadcast.wait_for (generous), std::future_status::ready) << "the instance waited for its own call";
        EXPECT_EQ (registry->getNumEntries(), 0);
    }

    // Instances come and go on another thread while changes are broadcast:
    // a function object copied just before its instance left must not run.
    TEST_F (Registry, NoCallReachesAnInstanceAfterItLeftWhateverThreadItLeavesOn)
    {
        std::atomic<int> callsAfterLeaving { 0 }, callsMade { 0 };
        std::atomic<bool> churnDone { false };

        std::thread churn ([&]
        {
            for (int round = 0; round < 3000; ++round)
            {
                // A new flag each round, shared by that round's callback and the churn loop, so a
                // late call made through a copied function sees its own round's flag.
                auto left = std::make_shared<std::atomic<bool>> (false);

                registry->addEntry (owner (1), [left, &callsAfterLeaving, &callsMade] (const juce::String&, int, float)
                {
                    ++callsMade;
                    // The yield widens the gap between the start of a call and the flag check, so
                    // a removal racing a call has more chance to show.
                    std::this_thread::yield();

                    if (left->load())
                        ++callsAfterLeaving;
                });

                std::this_thread::yield();
                registry->removeEntry (owner (1));
                // The flag is set only after removeEntry returns. Since removal waits for calls
                // under way, a callback sees true only if it started after its entry left.
                left->store (true);
            }

            churnDone = true;
        });

        const auto deadline = std::chrono::steady_clock::now() + generous;

        // Owner 2 has no entry in this registry, so each broadcast goes to whatever entry owner 1
        // has at that moment.
        while (! churnDone && std::chrono::steady_clock::now() < deadline)
            registry->broadcastParameterChange (owner (2), "127.0.0.2", 1, 1.0f);

        churn.join();

        EXPECT_EQ (callsAfterLeaving.load(), 0);
        EXPECT_GT (callsMade.load(), 0) << "the broadcasts never met a listed instance; the test proved nothing";
    }
} // namespace
