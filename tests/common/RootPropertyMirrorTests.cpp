#include <gtest/gtest.h>

#include "modules/common/RootPropertyMirror.h"
#include "modules/common/StateIdentifiers.h"
#include "tests/support/MessagePump.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace
{
    namespace ids = StateIdentifiers;
    using namespace std::chrono_literals;

    bool runPostedMessages()
    {
        auto done = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([done] { *done = true; });
        return TestSupport::pumpUntil ([done] { return done->load(); }, 3000);
    }

    bool rootHasNoSerial (const KSW::RootPropertyMirror::Snapshot& root)
    {
        return root.text (ids::SERIAL).isEmpty();
    }

    // A worker decides from the root's values while the message thread
    // replaces the whole tree: the change belongs to the tree it was decided
    // from, and the tree that replaced it (a loaded preset with a serial of
    // its own) keeps what it brought.
    TEST (RootPropertyMirror, AChangeDecidedFromOneRootNeverLandsOnTheTreeThatReplacedIt)
    {
        juce::ValueTree state ("HLV");
        const auto original = state;
        KSW::RootPropertyMirror mirror (state, { ids::SERIAL });

        std::atomic<bool> deciding { false };
        std::atomic<bool> posted { false };

        std::thread worker ([&]
        {
            posted = mirror.changeRootOnMessageThreadIf ([&] (const KSW::RootPropertyMirror::Snapshot& root)
            {
                deciding = true;
                std::this_thread::sleep_for (200ms);   // the replacement is made meanwhile
                return rootHasNoSerial (root);
            },
            [] (juce::ValueTree& tree) { tree.setProperty (ids::SERIAL, "9100000001", nullptr); });
        });

        for (int i = 0; i < 500 && ! deciding.load(); ++i)
            std::this_thread::sleep_for (10ms);

        juce::ValueTree replacement ("HLV");
        replacement.setProperty (ids::SERIAL, "1234567890", nullptr);
        state = replacement;

        worker.join();
        ASSERT_TRUE (deciding.load());
        ASSERT_TRUE (runPostedMessages());

        EXPECT_TRUE (posted.load());
        EXPECT_EQ (original[ids::SERIAL].toString(), juce::String ("9100000001"));
        EXPECT_EQ (replacement[ids::SERIAL].toString(), juce::String ("1234567890"));

        // Decisions made after the replacement read the tree that is there now.
        EXPECT_FALSE (mirror.changeRootOnMessageThreadIf (rootHasNoSerial, [] (juce::ValueTree& tree)
        {
            tree.setProperty (ids::SERIAL, "9100000002", nullptr);
        }));
        ASSERT_TRUE (runPostedMessages());
        EXPECT_EQ (replacement[ids::SERIAL].toString(), juce::String ("1234567890"));
    }
} // namespace
