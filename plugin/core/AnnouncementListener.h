#pragma once

#include "modules/ksw_broadcast/DeviceList.h"
#include "platform/Sockets.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace KSW
{
    class DeviceFinder;

    // Finds the units that announce themselves: listens on UDP port 50002
    // for a window, notes every sender in order of its first announcement,
    // then confirms each by reading its serial from its identity page.
    //
    // Several instances in one process may listen at the same time. Only one
    // socket in a process can reliably hear a unit that announces to one
    // address (the system hands such a datagram to a single socket), so all
    // windows share one socket, opened by the first window and closed after
    // the last; every window hears every announcement that arrives while it
    // is open. The socket allows address reuse, so that other programs that
    // listen for announcements the same way can share the port with us.
    //
    // Runs on a pool thread and blocks it for the window and the identity
    // reads; never on the message thread.
    class AnnouncementListener
    {
    public:
        static constexpr int announcementPort = 50002;

        // A datagram counts when it holds at least one byte; only this much
        // of it is read, and only its sender is used.
        static constexpr int maximumDatagramBytes = 1500;

        // Longest window: a caller's mistake must not hold a pool thread for
        // long.
        static constexpr juce::uint32 maximumWindowMs = 5000;

        // Distinct senders noted in one window. Each costs an identity read
        // afterwards, so a flood of senders must not hold the thread for
        // minutes; a studio network holds far fewer units.
        static constexpr int maximumSenders = 32;

        // `finder` reads the serials and must outlive the listener's calls.
        // `stop` ends the window within a short slice, and skips the
        // identity reads still to come (the owner is shutting down).
        AnnouncementListener (DeviceFinder& finder, Platform::AbortCheck stop);

        // The confirmed units that announced themselves within the window,
        // in order of their first announcement: those whose identity page
        // gives a serial that is neither empty nor a failure. Empty at once
        // when the port cannot be opened.
        DeviceList collect (juce::uint32 windowMs);

        // The distinct senders of the window as dotted text, in order of
        // their first announcement, unconfirmed. Empty at once when the port
        // cannot be opened.
        std::vector<juce::String> listen (juce::uint32 windowMs);

    private:
        DeviceFinder& finder;
        const Platform::AbortCheck stop;

        JUCE_DECLARE_NON_COPYABLE (AnnouncementListener)
    };
} // namespace KSW
