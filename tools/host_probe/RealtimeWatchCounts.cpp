/*
 * Adds one set of watch counts into another: each tally adds field by field, and each of the three
 * stack lists takes the other's stacks, merged by their frame text.
 */
#include "RealtimeWatch.h"

#include <algorithm>

namespace HostProbe::RealtimeWatch
{
    Tally& Tally::operator+= (const Tally& other) noexcept
    {
        plugin += other.plugin;
        host += other.host;
        loader += other.loader;
        return *this;
    }

    void Counts::add (const Counts& other)
    {
        allocations += other.allocations;
        deallocations += other.deallocations;
        locks += other.locks;

        const auto merge = [] (std::vector<Stack>& into, const std::vector<Stack>& from)
        {
            for (const auto& stack : from)
            {
                // Frames compare as whole texts, so two stacks match only when every frame
                // matches; a match sums the counts (3 and 2 give 5), and any other stack is
                // appended.
                const auto same = std::find_if (into.begin(), into.end(), [&] (const Stack& s) { return s.frames == stack.frames; });

                if (same != into.end())
                    same->count += stack.count;
                else
                    into.push_back (stack);
            }
        };

        merge (allocationStacks, other.allocationStacks);
        merge (deallocationStacks, other.deallocationStacks);
        merge (lockStacks, other.lockStacks);
    }
} // namespace HostProbe::RealtimeWatch
