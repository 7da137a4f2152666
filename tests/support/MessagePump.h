#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace TestSupport
{
    // Runs the message loop of the calling (message) thread for up to
    // `timeoutMs`, returning as soon as `done` holds. Returns whether it held.
    bool pumpUntil (const std::function<bool()>& done, int timeoutMs);

    // Runs the message loop for exactly `durationMs`.
    void pumpFor (int durationMs);

    // Runs `job` on another thread and pumps the message loop until it has
    // finished or `timeoutMs` passed; returns whether it finished.
    bool runOffMessageThread (std::function<void()> job, int timeoutMs);
} // namespace TestSupport
