#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include "modules/common/RootPropertyMirror.h"

#include <functional>
#include <optional>

namespace KSW
{
    class Broadcast;
    class TcpIp;

    // Finds the unit this instance is to control, and checks the unit at an
    // address against the unit this instance expects, through the unit's
    // identity page "/dinfo" and info page "/info"; publishes what it learns
    // into the state tree.
    //
    // The search and the checks run on their caller's thread (message
    // thread, host thread or pool threads, several at once) and block it for
    // their requests. Each works from the root properties as they stood when
    // it started (DEVICE_IP, DEVICE_NAME, SERIAL, SERVER, PLUGIN_COUNT),
    // never from a racing read of the tree.
    class DeviceFinder : public juce::ValueTree::Listener
    {
    public:
        // Neither module is owned; both must outlive the finder's checks.
        DeviceFinder (TcpIp* tcpIp, Broadcast* broadcast, juce::ValueTree& state);
        ~DeviceFinder() override;

        // The text every failed serial read gives.
        static const juce::String errorText;

        // Results of the broadcast search.
        static constexpr int unitPicked = 1;
        static constexpr int noUsableResponder = -1;     // no address to ask, or the one responder has no identity
        static constexpr int responderUnreachable = -2;  // the one responder took no TCP connection in three probes
        static constexpr int noResponder = -10;
        static constexpr int nonePickedNoSerial = 10;    // several answered, none stored, none with an identity
        static constexpr int nonePickedOtherSerials = 12; // several answered, none has the stored serial

        // The device search: the stored address first (DEVICE_IP, confirmed
        // by its identity page), then a discovery sweep on every local
        // network and a pick by the stored serial. 1 when a unit was found
        // (its address, serial, port and CONNECTION published), or when
        // several answered and none was picked (SERIAL_ALERT_WRONG_SERIAL
        // published); -1 when no unit was found. Every search starts with
        // SEARCHING_DEVICE_NUMBER = 1 and ends with DEVICE_FINDER_SEARCHING =
        // false. A failed identity read never becomes SERIAL, and each unit
        // whose serial is not the stored one is recorded once as a
        // SERIAL_ARRAY child, however often it is searched. Blocks for the
        // whole search, seconds at least: a pool thread, never the message
        // thread.
        int findDevice();

        // The device search for an instance that holds the settings of the
        // unit with `heldSerial`: units are compared with heldSerial instead
        // of the root's SERIAL, and no unit with another serial is ever
        // published as found. A lone responder is examined before anything
        // about it is published; when its serial is another one it is only
        // recorded (a SERIAL_ARRAY child, SERIAL_ALERT_WRONG_SERIAL, result
        // 1), as when several units answer and none has the serial. So the
        // search's own publications (DEVICE_IP, SERIAL, DEVICE_PORT,
        // CONNECTION) never bind such an instance to another unit. With an
        // empty heldSerial this is findDevice().
        int findDevice (const juce::String& heldSerial);

        // The unit's serial number from its identity page at `ip`, or
        // "Error": no answer, a page it does not have, a page shorter than
        // 200 characters (both logged), or no serial on it. May be empty.
        juce::String GetSerialFromDevice (const juce::String& ip);

        // The same read, with nothing instead of "Error", so that a failed
        // read can never be taken for a serial. A unit whose page names
        // "Error" as its serial gives nothing too.
        std::optional<juce::String> readSerial (const juce::String& ip);

        // Whether the unit at DEVICE_IP is the expected one: 1 = it is;
        // 2 = a unit of the expected kind with another serial than SERIAL;
        // -1 = not the expected kind, or no usable identity page (logged);
        // -2 = no answer.
        int CheckRightDevice();

        // The unit's UDP state port from its info page at `ip`: the port
        // (published as DEVICE_PORT); 0 when no number stands at the port's
        // place (published when something stood there); -1 on failure:
        // no answer (DEVICE_PORT = -1 published), a server error, no "port",
        // or a number that is no port (nothing published). Port queries of
        // one finder take turns for their request.
        int getPortFromDevice (const juce::String& ip);

        // Up to three reachability probes of DEVICE_IP: 1 when one succeeds,
        // -1 when none does.
        int isDeviceReachable();

    private:
        using Snapshot = RootPropertyMirror::Snapshot;

        // Whether a lone responder may be published before its serial is
        // known to be the stored one.
        enum class LoneResponder { takenWhateverItsSerial, onlyWithStoredSerial };

        // The search's steps, on the snapshot taken when the search began.
        int search (const Snapshot& root, LoneResponder loneResponder);
        int checkStoredIp (const Snapshot& root);
        int searchByBroadcast (const Snapshot& root, juce::String& pickedIp, LoneResponder loneResponder);
        int searchOnResponderList (const Snapshot& root, const juce::StringArray& responders, juce::String& pickedIp,
                                   LoneResponder loneResponder);
        int examineLoneResponder (const Snapshot& root, const juce::String& ip, juce::String& pickedIp);
        bool probeResponder (const juce::String& ip);
        void publishFoundUnit (const juce::String& ip, const Snapshot& root, bool storedAddressConfirmed);

        // The checks on a given snapshot.
        std::optional<juce::String> readSerial (const juce::String& ip, const Snapshot& root);
        int checkRightDevice (const Snapshot& root);
        int isDeviceReachable (const Snapshot& root);

        // SLAVE_CONNECTED_IP, through the HTTP client.
        void rememberAddress (const juce::String& ip);

        // Root writes: at once on the message thread, else posted to it in
        // order, holding the root as it was when posted.
        void publishProperty (const juce::Identifier& property, const juce::var& value) const;
        void applyToRoot (std::function<void (juce::ValueTree&)> change) const;

        // Notes a unit whose serial is not the stored one as a SERIAL_ARRAY
        // child, once per serial: the tree is saved with every project, so
        // a search repeated every few seconds must not grow it.
        void recordOtherSerial (const juce::String& serial) const;

        enum class Check { identityRead, identityCheck };

        // True when the identity page is not usable; the probe of DEVICE_IP
        // and the log lines then go with it.
        bool reportUnusableIdentity (Check check, const juce::String& reply, const RootPropertyMirror::Snapshot& root);

        TcpIp* tcpIp;
        Broadcast* broadcast;
        juce::ValueTree& state;
        juce::ValueTree dnameArray;
        juce::CriticalSection portLock;
        RootPropertyMirror rootMirror;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceFinder)
    };
} // namespace KSW
