#include "RealtimeWatch.h"

// The watch where the probe cannot see into the plug-in's allocations and
// locks: scopes mark nothing and every count stays 0. Reports say so through
// isAvailable(), so a 0 here is never read as a clean audio thread.
namespace HostProbe::RealtimeWatch
{
    AudioCallbackScope::AudioCallbackScope() noexcept = default;
    AudioCallbackScope::~AudioCallbackScope() = default;

    bool isAvailable() noexcept  { return false; }
    bool countsLocks() noexcept  { return false; }
    void reset() noexcept        {}
    Counts read()                { return {}; }
} // namespace HostProbe::RealtimeWatch
