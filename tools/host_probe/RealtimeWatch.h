#pragma once

#include <juce_core/juce_core.h>

namespace HostProbe
{
    // Counts what a real-time thread must never do: take memory from the heap
    // (or hand it back) and lock a mutex. Only a thread that is inside an
    // AudioCallbackScope is counted, so the probe's own work around the
    // plug-in's audio callback, and every other thread, stay out of it.
    //
    // The probe replaces the allocation functions (malloc and friends,
    // operator new and delete) and pthread_mutex_lock for the whole process;
    // the plug-in, loaded later, binds to them. Under AddressSanitizer the
    // sanitizer's own allocator reports to the probe through its hooks
    // instead. Under ThreadSanitizer locks are not counted, since the
    // sanitizer itself must see every one.
    //
    // On Windows a module binds its allocator and locks inside its own image
    // (the C runtime is linked in statically), so there is nothing for the
    // probe to replace: the watch reports itself as not available there
    // (RealtimeWatchUnavailable.cpp).
    namespace RealtimeWatch
    {
        // Marks the calling thread as being inside the plug-in's audio
        // callback for the scope's lifetime.
        class AudioCallbackScope
        {
        public:
            AudioCallbackScope() noexcept;
            ~AudioCallbackScope();

            AudioCallbackScope (const AudioCallbackScope&) = delete;
            AudioCallbackScope& operator= (const AudioCallbackScope&) = delete;
        };

        // Events by whose code made the call: the plug-in's binary (and the
        // libraries it calls), the probe's own hosting code, or the dynamic
        // loader, which allocates when a thread first touches a loaded
        // module's thread-local storage.
        struct Tally
        {
            juce::int64 plugin = 0;
            juce::int64 host = 0;
            juce::int64 loader = 0;

            Tally& operator+= (const Tally& other) noexcept;
        };

        // One call stack that led to events outside the probe's own code,
        // and how often: "module+offset < module+offset < ...", innermost
        // first, from the return address into the code that made the call.
        struct Stack
        {
            juce::String frames;
            juce::int64 count = 0;
        };

        struct Counts
        {
            Tally allocations;
            Tally deallocations;
            Tally locks;

            // The distinct stacks of the plug-in's and the loader's events
            // (the first few dozen of each kind).
            std::vector<Stack> allocationStacks;
            std::vector<Stack> deallocationStacks;
            std::vector<Stack> lockStacks;

            void add (const Counts& other);
        };

        // False where the probe cannot watch the audio thread at all: every
        // count then reads 0 and means nothing.
        bool isAvailable() noexcept;

        bool countsLocks() noexcept;

        // Starts a new count. Call while no thread is inside a scope.
        void reset() noexcept;

        // The counts since the last reset. Call while no thread is inside a
        // scope (the texts are made here, not on the audio thread).
        Counts read();
    } // namespace RealtimeWatch
} // namespace HostProbe
