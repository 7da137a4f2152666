#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace KSW
{
    // Carries what one instance learns on the host's audio thread (the edge
    // of the host's bypass, control changes the host delivers inside its
    // audio callback) to the message thread, without a lock or the heap on
    // the audio thread.
    //
    // The audio thread only stores into atomics (the latest value of each
    // control and a mask of the changed ones; the bypass edge) and, when
    // nothing was pending yet, raises a wake that takes no lock in user space.
    // One relay thread, shared by every instance of the process, waits for
    // that wake and calls the `onPending` of each instance with something
    // pending; that call runs on the relay thread, never on the audio thread,
    // and is meant to ask the message thread to drain (an asynchronous
    // update). Edges collapse into one and changes of a control merge into
    // its latest value until the drain.
    class AudioThreadHandOff
    {
    public:
        static constexpr int numControls = 8;

        // Starts the relay thread when this is the process's first hand-off.
        explicit AudioThreadHandOff (std::function<void()> onPending);

        // Calls detach(); the relay thread ends with the process's last hand-off.
        ~AudioThreadHandOff();

        // From here on the relay never calls onPending again, nor touches this
        // object: a call under way is waited for. Idempotent; not from within
        // onPending.
        void detach();

        //==============================================================================
        // Audio thread: no lock, no heap.

        // Returns false for a control outside 0 to numControls - 1.
        bool storeControl (int index, float value) noexcept;
        void noteBypassEdge() noexcept;

        //==============================================================================
        // Message thread (one drainer at a time).

        // Whether an edge came since the last call.
        bool takeBypassEdge() noexcept;

        // Calls `use (index, latestValue)` for every control changed since the
        // last call, in control order.
        template <typename Use>
        void takeControls (Use&& use)
        {
            auto changed = dirtyControls.exchange (0, std::memory_order_acquire);

            for (int index = 0; changed != 0; ++index, changed >>= 1)
                if ((changed & 1u) != 0)
                    use (index, latestValues[(size_t) index].load (std::memory_order_relaxed));
        }

        // Readies the next wake: call first in a drain, before the take calls.
        void beginDrain() noexcept;

        // For the tests: whether the process's relay thread runs.
        static bool isRelayRunning();

        class Relay;

    private:
        void raiseWake() noexcept;

        std::array<std::atomic<float>, numControls> latestValues {};
        std::atomic<std::uint32_t> dirtyControls { 0 };
        std::atomic<bool> bypassEdge { false };

        // Set by the audio thread with the first pending item, cleared by the
        // drain: one wake per drain at most, whatever the rate of changes.
        std::atomic<bool> wakeRaised { false };

        const std::function<void()> onPending;
        std::shared_ptr<Relay> relay;
        bool attached = false;

        friend class Relay;

        JUCE_DECLARE_NON_COPYABLE (AudioThreadHandOff)
    };
} // namespace KSW
