#pragma once

#include "modules/common/StateIdentifiers.h"
#include "modules/ksw_broadcast/DeviceList.h"
#include "tests/support/MessagePump.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace KSW
{
    // Readable failure messages for lists of units.
    inline void PrintTo (const DeviceListEntry& entry, std::ostream* out)
    {
        *out << "{" << entry.ip << ", " << entry.serial << "}";
    }
} // namespace KSW

namespace DiscoveryTest
{
    // Runs every message posted so far: a marker posted now runs after them.
    inline bool drainMessages (int timeoutMs = 3000)
    {
        auto done = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([done] { *done = true; });
        return TestSupport::pumpUntil ([done] { return done->load(); }, timeoutMs);
    }

    // Every change of the chosen root properties, in the order the message
    // thread applied them.
    class PropertyLog final : private juce::ValueTree::Listener
    {
    public:
        struct Change
        {
            juce::Identifier property;
            juce::var value;
        };

        PropertyLog (juce::ValueTree& treeToWatch, std::vector<juce::Identifier> propertiesToLog)
            : tree (treeToWatch), watched (std::move (propertiesToLog))
        {
            tree.addListener (this);
        }

        ~PropertyLog() override { tree.removeListener (this); }

        std::vector<juce::var> valuesOf (const juce::Identifier& property) const
        {
            std::vector<juce::var> values;

            for (const auto& change : changes)
                if (change.property == property)
                    values.push_back (change.value);

            return values;
        }

        std::vector<int> intsOf (const juce::Identifier& property) const
        {
            std::vector<int> values;

            for (const auto& value : valuesOf (property))
                values.push_back ((int) value);

            return values;
        }

        std::vector<Change> changes;

    private:
        void valueTreePropertyChanged (juce::ValueTree& changed, const juce::Identifier& property) override
        {
            if (changed == tree && std::find (watched.begin(), watched.end(), property) != watched.end())
                changes.push_back ({ property, changed[property] });
        }

        juce::ValueTree& tree;
        std::vector<juce::Identifier> watched;
    };

    // One call of `sweep` on a thread of its own while the message thread
    // keeps running messages. The result is -1000 while it runs.
    class BackgroundSweep
    {
    public:
        explicit BackgroundSweep (std::function<int()> sweep)
            : startedAt (std::chrono::steady_clock::now()),
              worker ([this, sweep = std::move (sweep)]
              {
                  result = sweep();
                  endedAt = std::chrono::steady_clock::now();
                  finished = true;
              })
        {
        }

        ~BackgroundSweep() { worker.join(); }

        // Pumps messages until the sweep returned or timeoutMs passed.
        bool waitUntilDone (int timeoutMs)
        {
            return TestSupport::pumpUntil ([this] { return finished.load(); }, timeoutMs);
        }

        bool isDone() const { return finished.load(); }

        double elapsedMs() const
        {
            return std::chrono::duration<double, std::milli> (endedAt - startedAt).count();
        }

        std::atomic<int> result { -1000 };
        const std::chrono::steady_clock::time_point startedAt;

    private:
        std::chrono::steady_clock::time_point endedAt;
        std::atomic<bool> finished { false };
        std::thread worker;
    };
} // namespace DiscoveryTest
