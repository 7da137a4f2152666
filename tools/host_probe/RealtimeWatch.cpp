/*
 * Counts allocations, deallocations and mutex locks made on a thread while an AudioCallbackScope
 * is alive on it, and splits each count by where the calling code lies: the executable (host), the
 * dynamic loader, or anywhere else (plug-in). Calls not from the host also keep their call stacks,
 * deduplicated into fixed slots that take no memory at run time. Without a sanitizer, the file
 * replaces malloc, free, the aligned variants and operator new and delete, and forwards them to
 * glibc's internal functions. Under a sanitizer, it installs the sanitizer's malloc and free hooks
 * instead. pthread_mutex_lock is replaced unless ThreadSanitizer is in use. Code ranges and the
 * unwinder are set up during static initialisation; reset() clears the ledgers, and read() turns
 * the kept stacks into module-plus-offset text.
 */
#include "RealtimeWatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <new>
#include <pthread.h>
#include <unistd.h>

// Which allocator the process runs on decides how allocations are seen: a
// sanitizer owns malloc and reports to us through its hooks; otherwise the
// probe interposes the allocation functions itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define HOST_PROBE_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  #define HOST_PROBE_SANITIZER_ALLOCATOR 1
 #endif
#endif

// ThreadSanitizer must see every lock itself.
#if defined(__SANITIZE_THREAD__)
 #define HOST_PROBE_NO_LOCK_HOOK 1
#elif defined(__has_feature)
 #if __has_feature(thread_sanitizer)
  #define HOST_PROBE_NO_LOCK_HOOK 1
 #endif
#endif

#ifndef HOST_PROBE_SANITIZER_ALLOCATOR
 // Zero means no sanitizer was detected, so the allocator replacements below are compiled in.
 #define HOST_PROBE_SANITIZER_ALLOCATOR 0
#endif

#ifndef HOST_PROBE_NO_LOCK_HOOK
 // Zero means the pthread_mutex_lock replacement at the end of the file is compiled in.
 #define HOST_PROBE_NO_LOCK_HOOK 0
#endif

// The replacements must be visible to the plug-in whatever visibility the
// build gives the probe's own symbols.
#define HOST_PROBE_EXPORT __attribute__ ((visibility ("default")))

namespace HostProbe::RealtimeWatch
{
    namespace
    {
        //==============================================================================
        // Where code lives, found once at start-up, so that the hooks can tell
        // callers apart without asking the loader (which may lock).
        struct CodeRange
        {
            // A start of zero marks a range that is still empty; include relies on this.
            std::uintptr_t start = 0;
            std::uintptr_t end = 0;

            // The range is half-open, so `end` itself is outside it. An empty range of 0 to 0
            // contains nothing, not even a null address.
            bool contains (const void* address) const noexcept
            {
                const auto value = reinterpret_cast<std::uintptr_t> (address);
                return value >= start && value < end;
            }

            // Widens the range to cover both the old span and the new one, gaps included. For
            // example, 0x1000 to 0x2000 followed by 0x3000 to 0x3800 gives 0x1000 to 0x3800.
            void include (std::uintptr_t from, std::uintptr_t to) noexcept
            {
                start = start == 0 ? from : std::min (start, from);
                end = std::max (end, to);
            }
        };

        struct KnownCode
        {
            CodeRange probe;       // the executable: the probe and JUCE's hosting
            CodeRange loader;      // the dynamic loader
            CodeRange sanitizer;   // a sanitizer runtime, when there is one
        };

        // A null name never matches, so modules the loader reports without a name fall through to
        // the unnamed case.
        bool nameContains (const char* name, const char* part) noexcept
        {
            return name != nullptr && std::strstr (name, part) != nullptr;
        }

        // Called by dl_iterate_phdr once for each loaded module. Returning 0 lets the walk go on
        // to the next module.
        int noteModule (dl_phdr_info* info, size_t, void* data) noexcept
        {
            auto& known = *static_cast<KnownCode*> (data);
            const auto* name = info->dlpi_name;
            CodeRange* range = nullptr;

            // The first unnamed module that adds an executable segment becomes the probe's range.
            // Once its `end` is set, later unnamed modules are ignored.
            if (name == nullptr || name[0] == '\0')
                range = known.probe.end == 0 ? &known.probe : nullptr;   // the first unnamed one
            else if (nameContains (name, "/ld-linux"))
                range = &known.loader;
            else if (nameContains (name, "/libasan.") || nameContains (name, "/libtsan.") || nameContains (name, "/libclang_rt."))
                range = &known.sanitizer;

            if (range == nullptr)
                return 0;

            // Only loadable, executable segments count. dlpi_addr is the load offset that turns
            // each segment's p_vaddr into a run-time address.
            for (int i = 0; i < info->dlpi_phnum; ++i)
            {
                const auto& header = info->dlpi_phdr[i];

                if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0)
                    range->include (info->dlpi_addr + header.p_vaddr, info->dlpi_addr + header.p_vaddr + header.p_memsz);
            }

            return 0;
        }

        KnownCode findKnownCode() noexcept
        {
            KnownCode known;
            dl_iterate_phdr (noteModule, &known);
            return known;
        }

        // The first backtrace loads the unwinder; that must happen now, not
        // on the audio thread nor inside a hook.
        KnownCode findKnownCodeAndPrimeUnwinder() noexcept
        {
            // The frames are thrown away; the call exists only so the unwinder gets loaded here.
            void* frames[4];
            backtrace (frames, 4);
            return findKnownCode();
        }

        // Runs during static initialisation, so no hook ever asks the loader. Before it runs,
        // every range is zero and contains nothing, and no hook records anything before an
        // AudioCallbackScope sets the flag.
        const KnownCode knownCode = findKnownCodeAndPrimeUnwinder();

        enum class Origin
        {
            plugin,
            host,
            loader
        };

        // Anything outside the executable and the loader counts as plug-in, including the C
        // library and any other shared library. A null caller also counts as plug-in.
        Origin originOf (const void* caller) noexcept
        {
            if (knownCode.probe.contains (caller))
                return Origin::host;

            if (knownCode.loader.contains (caller))
                return Origin::loader;

            return Origin::plugin;
        }

        //==============================================================================
        // Plain flags in the executable's own thread-local block: reading
        // them neither allocates nor locks.
        thread_local bool insideAudioCallback = false;
        // Set while a hook runs, so that allocations or locks made by backtrace or its first
        // symbol look-up do not re-enter the counting.
        thread_local bool insideHook = false;

        struct AtomicTally
        {
            // Relaxed adds are enough, because only the final totals are read and no other data
            // depends on them.
            std::atomic<juce::int64> plugin { 0 };
            std::atomic<juce::int64> host { 0 };
            std::atomic<juce::int64> loader { 0 };

            void add (Origin origin) noexcept
            {
                auto& counter = origin == Origin::host ? host : origin == Origin::loader ? loader : plugin;
                counter.fetch_add (1, std::memory_order_relaxed);
            }

            void clear() noexcept
            {
                plugin = 0;
                host = 0;
                loader = 0;
            }

            // Each counter is loaded separately, so the three values may come from slightly
            // different moments while hooks are still running.
            Tally read() const noexcept
            {
                return { plugin.load(), host.load(), loader.load() };
            }
        };

        // These fixed bounds keep every Sample and StackList the same size, so recording never
        // allocates.
        constexpr int maxFrames = 32;
        constexpr int maxStacks = 32;

        // A call stack as the hook saw it; `first` is the frame of the code
        // that made the call, past the hook's own frames.
        struct Sample
        {
            void* frames[maxFrames];
            int count = 0;
            // Stays 0 when startAt does not find the caller, and the kept stack then includes the
            // hook's own frames.
            int first = 0;

            static Sample take() noexcept
            {
                Sample sample;
                // backtrace fills at most maxFrames entries, so deeper stacks are cut short at the
                // outermost end.
                sample.count = backtrace (sample.frames, maxFrames);
                return sample;
            }

            const void* caller() const noexcept
            {
                // Null when the stack came back empty or every frame was skipped.
                return first < count ? frames[first] : nullptr;
            }

            // Starts the stack at `caller`, when the stack holds it.
            void startAt (const void* caller) noexcept
            {
                // Matches the exact return address. The replacement function's return address
                // normally appears as the frame of the code that called it.
                for (int i = 0; i < count; ++i)
                {
                    if (frames[i] == caller)
                    {
                        first = i;
                        return;
                    }
                }
            }

            std::uint64_t hash() const noexcept
            {
                // Only frames from `first` onward go into the hash, so the hook's own frames do
                // not split identical call sites into separate stacks.
                std::uint64_t value = 14695981039346656037ull;

                for (int i = first; i < count; ++i)
                    value = (value ^ reinterpret_cast<std::uintptr_t> (frames[i])) * 1099511628211ull;

                // Setting the low bit means two stacks whose hashes differ only in that bit share
                // one slot.
                return value | 1;   // never 0, which marks a free slot
            }
        };

        // The distinct stacks seen, each with its count; stacks beyond the
        // first few dozen are only counted.
        struct StackList
        {
            struct Slot
            {
                // Zero marks a free slot. A slot is claimed by swapping its hash from zero to the
                // stack's hash.
                std::atomic<std::uint64_t> hash { 0 };
                std::atomic<juce::int64> count { 0 };
                // Release-set once the frames are copied. describeStacks reads it with acquire,
                // and only then reads frames and numFrames.
                std::atomic<bool> complete { false };
                void* frames[maxFrames] {};
                int numFrames = 0;
            };

            Slot slots[maxStacks];
            std::atomic<juce::int64> dropped { 0 };

            // Walks the slots in order. The first free slot is claimed for a new hash, and the
            // first slot already holding the hash gets its count raised. For example, with slots 0
            // and 1 taken by stacks A and B, a new stack C claims slot 2, and a later A only adds
            // to slot 0.
            void note (const Sample& sample) noexcept
            {
                const auto hash = sample.hash();

                for (auto& slot : slots)
                {
                    std::uint64_t expected = 0;

                    // If the exchange fails, `expected` now holds the slot's current hash, which
                    // the next check compares.
                    if (slot.hash.compare_exchange_strong (expected, hash, std::memory_order_relaxed))
                    {
                        slot.numFrames = sample.count - sample.first;
                        std::copy (sample.frames + sample.first, sample.frames + sample.count, slot.frames);
                        // Published after the copy, so a reader never sees a slot marked complete
                        // with frames still half written.
                        slot.complete.store (true, std::memory_order_release);
                        slot.count.fetch_add (1, std::memory_order_relaxed);
                        return;
                    }

                    // The same hash means the same stack, and the thread that claimed the slot
                    // fills in its frames.
                    if (expected == hash)
                    {
                        slot.count.fetch_add (1, std::memory_order_relaxed);
                        return;
                    }
                }

                // All 32 slots hold other stacks, so this call is only counted.
                dropped.fetch_add (1, std::memory_order_relaxed);
            }

            // complete is cleared first and hash last. A slot therefore cannot be claimed again
            // until its other fields are reset.
            void clear() noexcept
            {
                for (auto& slot : slots)
                {
                    slot.complete.store (false, std::memory_order_relaxed);
                    slot.count.store (0, std::memory_order_relaxed);
                    slot.numFrames = 0;
                    slot.hash.store (0, std::memory_order_relaxed);
                }

                dropped = 0;
            }
        };

        // The values index `ledgers`, so their order and number must match that array of three.
        enum class Kind
        {
            allocation,
            deallocation,
            lock
        };

        struct Ledger
        {
            AtomicTally tally;
            StackList stacks;
        };

        Ledger ledgers[3];

        Ledger& ledgerFor (Kind kind) noexcept
        {
            return ledgers[static_cast<int> (kind)];
        }

        // Keeps a hook's own work (walking the stack, a first symbol
        // look-up) out of the count.
        class HookGuard
        {
        public:
            // Restores the previous value on exit instead of clearing it, so nested guards leave
            // the flag as they found it.
            HookGuard() noexcept : previous (insideHook) { insideHook = true; }
            ~HookGuard() { insideHook = previous; }

            HookGuard (const HookGuard&) = delete;
            HookGuard& operator= (const HookGuard&) = delete;

        private:
            bool previous;
        };

        // True when the calling thread is in the plug-in's audio callback
        // and not already inside one of our hooks.
        bool watching() noexcept
        {
            return insideAudioCallback && ! insideHook;
        }

        // A hook that knows its caller: the probe's own calls are only
        // counted, the others are counted with their stacks.
        void recordCall (Kind kind, const void* caller) noexcept
        {
            if (! watching())
                return;

            // The guard goes up before the stack is walked, because that walk may itself allocate
            // or lock.
            const HookGuard guard;
            auto& ledger = ledgerFor (kind);
            const auto origin = originOf (caller);
            ledger.tally.add (origin);

            // The probe's own calls are counted but keep no stack, so host activity inside the
            // callback stays cheap to record.
            if (origin == Origin::host)
                return;

            // The raw stack starts inside this function and the replacement function; startAt cuts
            // it down to the code that called the replacement.
            auto sample = Sample::take();
            sample.startAt (caller);
            ledger.stacks.note (sample);
        }

        // A hook called from inside a sanitizer's allocator: the caller is
        // the first frame beyond the sanitizer's own.
        [[maybe_unused]] void recordSanitizerCall (Kind kind) noexcept
        {
            // The sanitizer's hook receives no return address, so the caller has to be found by
            // skipping known frames.
            if (! watching())
                return;

            const HookGuard guard;
            auto sample = Sample::take();

            // The stack reads: the sanitizer's own backtrace, our hook, the
            // sanitizer's allocator, then the caller.
            const auto skip = [&sample] (int from, const CodeRange& range)
            {
                // Moves past consecutive frames that lie in `range`. If the range is empty, `from`
                // comes back unchanged.
                while (from < sample.count && range.contains (sample.frames[from]))
                    ++from;

                return from;
            };

            // For example, if frames 0 and 1 are sanitizer code, frames 2 and 3 are this hook in
            // the executable, and frames 4 and 5 are the sanitizer's allocator, then `first`
            // becomes 6. If the caller is itself probe code, that frame lies in the probe's range
            // and the call counts as host.
            sample.first = skip (skip (skip (0, knownCode.sanitizer), knownCode.probe), knownCode.sanitizer);

            auto& ledger = ledgerFor (kind);
            const auto origin = originOf (sample.caller());
            ledger.tally.add (origin);

            if (origin != Origin::host)
                ledger.stacks.note (sample);
        }

        //==============================================================================
        juce::String describeAddress (const void* address)
        {
            // Runs only from read(), outside any hook, so dladdr and String may allocate here.
            Dl_info info {};

            // When no module claims the address, the bare hexadecimal address is shown.
            if (dladdr (address, &info) == 0 || info.dli_fname == nullptr)
                return "0x" + juce::String::toHexString (static_cast<juce::int64> (reinterpret_cast<std::uintptr_t> (address)));

            // The offset is taken from the module's load base, so it does not depend on where the
            // module was mapped. For example, 0x7f001234 in a module based at 0x7f000000 gives
            // "name+0x1234".
            const auto offset = static_cast<const char*> (address) - static_cast<const char*> (info.dli_fbase);
            return juce::File (juce::CharPointer_UTF8 (info.dli_fname)).getFileName()
                   + "+0x" + juce::String::toHexString (static_cast<juce::int64> (offset));
        }

        std::vector<Stack> describeStacks (const StackList& list)
        {
            // Frames are joined innermost first. In "a < b", a was called from b.
            std::vector<Stack> stacks;

            for (const auto& slot : list.slots)
            {
                // Slots that are free, or whose frames are still being copied, are left out.
                if (! slot.complete.load (std::memory_order_acquire))
                    continue;

                juce::StringArray chain;

                for (int i = 0; i < slot.numFrames; ++i)
                    chain.add (describeAddress (slot.frames[i]));

                stacks.push_back ({ chain.joinIntoString (" < "), slot.count.load() });
            }

            // Calls whose stacks found no free slot are reported as one extra entry carrying their
            // total count.
            if (const auto dropped = list.dropped.load(); dropped > 0)
                stacks.push_back ({ "(further stacks not kept)", dropped });

            return stacks;
        }
    } // namespace

    //==============================================================================
    AudioCallbackScope::AudioCallbackScope() noexcept
    {
        // The flag is per thread, and the destructor sets it to false rather than restoring it, so
        // an inner scope's end also ends an outer one.
        insideAudioCallback = true;
    }

    AudioCallbackScope::~AudioCallbackScope()
    {
        insideAudioCallback = false;
    }

    // True whenever this file is built, under either allocator.
    bool isAvailable() noexcept
    {
        return true;
    }

    // False under ThreadSanitizer, where pthread_mutex_lock is not replaced and locks are not
    // counted.
    bool countsLocks() noexcept
    {
        return ! HOST_PROBE_NO_LOCK_HOOK;
    }

    // Clears the counters and stack slots of all three ledgers. Hooks running meanwhile on another
    // thread may leave counts behind.
    void reset() noexcept
    {
        for (auto& ledger : ledgers)
        {
            ledger.tally.clear();
            ledger.stacks.clear();
        }
    }

    // Builds strings and vectors and calls dladdr. If run inside an AudioCallbackScope, that work
    // would be counted too.
    Counts read()
    {
        Counts counts;
        counts.allocations = ledgerFor (Kind::allocation).tally.read();
        counts.deallocations = ledgerFor (Kind::deallocation).tally.read();
        counts.locks = ledgerFor (Kind::lock).tally.read();
        counts.allocationStacks = describeStacks (ledgerFor (Kind::allocation).stacks);
        counts.deallocationStacks = describeStacks (ledgerFor (Kind::deallocation).stacks);
        counts.lockStacks = describeStacks (ledgerFor (Kind::lock).stacks);
        return counts;
    }

    // What the replaced functions below call.
    namespace Hooks
    {
        // Connect each replaced function to its ledger. The sanitizer entries find their caller
        // from the stack.
        void allocated (const void* caller) noexcept    { recordCall (Kind::allocation, caller); }
        void deallocated (const void* caller) noexcept  { recordCall (Kind::deallocation, caller); }
        void locked (const void* caller) noexcept       { recordCall (Kind::lock, caller); }
        void sanitizerAllocated() noexcept              { recordSanitizerCall (Kind::allocation); }
        void sanitizerDeallocated() noexcept            { recordSanitizerCall (Kind::deallocation); }
    } // namespace Hooks
} // namespace HostProbe::RealtimeWatch

namespace Watch = HostProbe::RealtimeWatch;

//==============================================================================
#if HOST_PROBE_SANITIZER_ALLOCATOR

extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*mallocHook) (const volatile void*, size_t),
                                                          void (*freeHook) (const volatile void*));

namespace
{
    // The pointer and size are ignored; only the event and its stack are recorded.
    void sanitizerMallocHook (const volatile void*, size_t) { Watch::Hooks::sanitizerAllocated(); }
    void sanitizerFreeHook (const volatile void*)           { Watch::Hooks::sanitizerDeallocated(); }

    // Installed during static initialisation. The result is kept only so that the call runs.
    [[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (sanitizerMallocHook, sanitizerFreeHook);
} // namespace

#else

// glibc's own allocator under its internal names: every replaced function
// forwards there, so memory from any of them may be freed by any other.
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);
}

namespace
{
    // Used by every allocating replacement, so they all record into the same ledger.
    void noteAllocation (const void* caller) noexcept
    {
        Watch::Hooks::allocated (caller);
    }

    // The allocation is counted before forwarding, so a failed allocation is still counted.
    void* countedMalloc (size_t size, const void* caller) noexcept
    {
        noteAllocation (caller);
        return __libc_malloc (size);
    }

    void* countedMemalign (size_t alignment, size_t size, const void* caller) noexcept
    {
        noteAllocation (caller);
        return __libc_memalign (alignment, size);
    }

    // A null pointer is not counted, but it is still passed on to __libc_free.
    void countedFree (void* pointer, const void* caller) noexcept
    {
        if (pointer != nullptr)
            Watch::Hooks::deallocated (caller);

        __libc_free (pointer);
    }

    // For example, 64 & 63 is 0, which is true; 48 & 47 is 32, which is false. Zero is excluded
    // explicitly.
    bool isPowerOfTwo (size_t value) noexcept
    {
        return value != 0 && (value & (value - 1)) == 0;
    }

    // A size of 0 becomes 1, so new returns a distinct non-null pointer. A null result from glibc
    // becomes std::bad_alloc.
    void* newOrThrow (size_t size, const void* caller)
    {
        if (auto* pointer = countedMalloc (size == 0 ? 1 : size, caller))
            return pointer;

        throw std::bad_alloc();
    }

    void* alignedNewOrThrow (size_t size, std::align_val_t alignment, const void* caller)
    {
        if (auto* pointer = countedMemalign (static_cast<size_t> (alignment), size == 0 ? 1 : size, caller))
            return pointer;

        throw std::bad_alloc();
    }
} // namespace

// Must stay a macro. It is expanded inside each exported function, so it yields that function's
// return address in the calling code, not a helper's.
#define HOST_PROBE_CALLER __builtin_return_address (0)

extern "C"
{
    HOST_PROBE_EXPORT void* malloc (size_t size) noexcept
    {
        return countedMalloc (size, HOST_PROBE_CALLER);
    }

    // The count × size product is not checked here; __libc_calloc receives both values.
    HOST_PROBE_EXPORT void* calloc (size_t count, size_t size) noexcept
    {
        noteAllocation (HOST_PROBE_CALLER);
        return __libc_calloc (count, size);
    }

    // Counted as one allocation in every case, including a null pointer, shrinking, or a size of
    // 0.
    HOST_PROBE_EXPORT void* realloc (void* pointer, size_t size) noexcept
    {
        noteAllocation (HOST_PROBE_CALLER);
        return __libc_realloc (pointer, size);
    }

    // Each free form goes to __libc_free, which accepts memory from any of the glibc functions
    // above, the memalign-based ones included.
    HOST_PROBE_EXPORT void free (void* pointer) noexcept
    {
        countedFree (pointer, HOST_PROBE_CALLER);
    }

    HOST_PROBE_EXPORT void* memalign (size_t alignment, size_t size) noexcept
    {
        return countedMemalign (alignment, size, HOST_PROBE_CALLER);
    }

    HOST_PROBE_EXPORT void* aligned_alloc (size_t alignment, size_t size) noexcept
    {
        // A rejected alignment returns before counting, so invalid calls are not counted.
        if (! isPowerOfTwo (alignment))
        {
            errno = EINVAL;
            return nullptr;
        }

        return countedMemalign (alignment, size, HOST_PROBE_CALLER);
    }

    HOST_PROBE_EXPORT int posix_memalign (void** result, size_t alignment, size_t size) noexcept
    {
        // An alignment must also be a multiple of the pointer size. On 64-bit, 4 is a power of two
        // but is rejected, while 16 is accepted.
        if (! isPowerOfTwo (alignment) || alignment % sizeof (void*) != 0)
            return EINVAL;

        auto* pointer = countedMemalign (alignment, size, HOST_PROBE_CALLER);

        // The error is returned rather than placed in errno, and `*result` is left untouched.
        if (pointer == nullptr)
            return ENOMEM;

        *result = pointer;
        return 0;
    }
}

// The plug-in's operator new and delete bind to these, so the caller counted
// is the plug-in's code rather than the C++ library's.
HOST_PROBE_EXPORT void* operator new (size_t size)                    { return newOrThrow (size, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void* operator new[] (size_t size)                  { return newOrThrow (size, HOST_PROBE_CALLER); }

// The nothrow forms return null where the plain forms throw std::bad_alloc.
HOST_PROBE_EXPORT void* operator new (size_t size, const std::nothrow_t&) noexcept
{
    return countedMalloc (size == 0 ? 1 : size, HOST_PROBE_CALLER);
}

HOST_PROBE_EXPORT void* operator new[] (size_t size, const std::nothrow_t&) noexcept
{
    return countedMalloc (size == 0 ? 1 : size, HOST_PROBE_CALLER);
}

HOST_PROBE_EXPORT void* operator new (size_t size, std::align_val_t alignment)
{
    return alignedNewOrThrow (size, alignment, HOST_PROBE_CALLER);
}

HOST_PROBE_EXPORT void* operator new[] (size_t size, std::align_val_t alignment)
{
    return alignedNewOrThrow (size, alignment, HOST_PROBE_CALLER);
}

HOST_PROBE_EXPORT void* operator new (size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    // The same size-zero rule as the throwing aligned form, but without the throw.
    return countedMemalign (static_cast<size_t> (alignment), size == 0 ? 1 : size, HOST_PROBE_CALLER);
}

HOST_PROBE_EXPORT void* operator new[] (size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return countedMemalign (static_cast<size_t> (alignment), size == 0 ? 1 : size, HOST_PROBE_CALLER);
}

// Size and alignment arguments are ignored, because __libc_free needs neither.
HOST_PROBE_EXPORT void operator delete (void* p) noexcept                                            { countedFree (p, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void operator delete[] (void* p) noexcept                                          { countedFree (p, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void operator delete (void* p, size_t) noexcept                                    { countedFree (p, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void operator delete[] (void* p, size_t) noexcept                                  { countedFree (p, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void operator delete (void* p, const std::nothrow_t&) noexcept                     { countedFree (p, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void operator delete[] (void* p, const std::nothrow_t&) noexcept                   { countedFree (p, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void operator delete (void* p, std::align_val_t) noexcept                          { countedFree (p, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void operator delete[] (void* p, std::align_val_t) noexcept                        { countedFree (p, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void operator delete (void* p, size_t, std::align_val_t) noexcept                  { countedFree (p, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void operator delete[] (void* p, size_t, std::align_val_t) noexcept                { countedFree (p, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept   { countedFree (p, HOST_PROBE_CALLER); }
HOST_PROBE_EXPORT void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedFree (p, HOST_PROBE_CALLER); }

#endif

//==============================================================================
#if ! HOST_PROBE_NO_LOCK_HOOK

namespace
{
    using MutexLock = int (*) (pthread_mutex_t*);

    // Atomic because whichever thread locks first may be the one to resolve it. Once set, it never
    // changes.
    std::atomic<MutexLock> nextMutexLock { nullptr };
    // dlsym may itself lock a mutex, which would come back here while the look-up is still under
    // way.
    thread_local bool resolvingMutexLock = false;

    [[noreturn]] void giveUp (const char* message) noexcept
    {
        // Uses only write and _Exit: no allocation, no locks and no destructors, since any of them
        // could re-enter these hooks. The status is 70.
        [[maybe_unused]] const auto written = ::write (STDERR_FILENO, message, std::strlen (message));
        std::_Exit (70);
    }

    // The definition this one hides: the C library's, or a sanitizer's
    // interceptor in front of it.
    MutexLock resolveMutexLock() noexcept
    {
        if (auto* known = nextMutexLock.load (std::memory_order_acquire))
            return known;

        if (resolvingMutexLock)
            giveUp ("host_probe: pthread_mutex_lock was called while it was being looked up\n");

        resolvingMutexLock = true;
        // RTLD_NEXT finds the next definition after this object in the search order, so the call
        // skips this replacement.
        auto* found = reinterpret_cast<MutexLock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
        resolvingMutexLock = false;

        if (found == nullptr)
            giveUp ("host_probe: the C library's pthread_mutex_lock was not found\n");

        // Release pairs with the acquire above, so later callers see the pointer without calling
        // dlsym.
        nextMutexLock.store (found, std::memory_order_release);
        return found;
    }

    // Looked up once while the process is still single-threaded.
    [[maybe_unused]] const MutexLock mutexLockAtStart = resolveMutexLock();
} // namespace

extern "C" HOST_PROBE_EXPORT int pthread_mutex_lock (pthread_mutex_t* mutex) noexcept
{
    // The lock is counted before it is taken, with the caller as the return address of this
    // function.
    Watch::Hooks::locked (__builtin_return_address (0));
    return resolveMutexLock() (mutex);
}

#endif
