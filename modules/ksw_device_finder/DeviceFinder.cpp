/*
 * Implements the unit search and the identity checks. Each public entry point takes one snapshot
 * of the root properties from rootMirror and passes it down, so every step of a search decides on
 * the same DEVICE_IP, DEVICE_NAME and SERIAL. Requests go through tcpIp, sweeps go through
 * broadcast, and UnitPages parses the replies. Every root write goes through applyToRoot, which
 * changes the tree directly on the message thread and otherwise hands the change to rootMirror.
 * The constructor registers the finder as a listener and replaces any DNAME_ARRAY child with a
 * fresh one; the destructor unregisters it.
 */
#include "modules/ksw_device_finder/DeviceFinder.h"

#include "modules/common/LogFile.h"
#include "modules/common/StateIdentifiers.h"
#include "modules/ksw_broadcast/Broadcast.h"
#include "modules/ksw_device_finder/UnitPages.h"
#include "modules/ksw_tcp_ip/TcpIp.h"

namespace KSW
{
    namespace ids = StateIdentifiers;

    namespace
    {
        const juce::String identityPage { "/dinfo" };
        const juce::String infoPage { "/info" };
        // The number of reachability attempts per address in isDeviceReachable and probeResponder;
        // the first success ends the attempts.
        constexpr int probesPerCheck = 3;
        // Codes passed to writeLogLine that tell the kinds of log line apart.
        constexpr int logCodeCheckFailed = 101;
        constexpr int logCodeDeviceFound = 35;
        constexpr int logCodeWrongDeviceAtStoredIp = 121;

        // "... length is <n> returned = <reply> <probe>": the whole raw reply
        // goes into the log, status line and headers included.
        juce::String lengthMessage (const char* check, const UnitPages::IdentityPage& page,
                                    const juce::String& reply, int probe)
        {
            return "Error in " + juce::String (check) + ", length is " + juce::String (page.length) + " returned = " + reply + " "
                 + juce::String (probe);
        }
    } // namespace

    // GetSerialFromDevice returns this on every failure, and readSerial rejects a page whose
    // serial equals it, so the text can only mean failure.
    const juce::String DeviceFinder::errorText { "Error" };

    // dnameArray starts as an empty DNAME_ARRAY tree, and rootMirror tracks the five root
    // properties that the snapshots carry.
    DeviceFinder::DeviceFinder (TcpIp* tcpIpToUse, Broadcast* broadcastToUse, juce::ValueTree& stateToUse)
        : tcpIp (tcpIpToUse),
          broadcast (broadcastToUse),
          state (stateToUse),
          dnameArray (ids::DNAME_ARRAY),
          rootMirror (stateToUse, { ids::DEVICE_IP, ids::DEVICE_NAME, ids::SERIAL, ids::SERVER, ids::PLUGIN_COUNT })
    {
        state.addListener (this);

        // Created with the finder on the thread that builds the processor,
        // so the child goes in directly.
        if (auto old = state.getChildWithName (ids::DNAME_ARRAY); old.isValid())
            state.removeChild (old, nullptr);

        // With an invalid state the fresh DNAME_ARRAY tree stays detached.
        if (state.isValid())
            state.appendChild (dnameArray, nullptr);
    }

    DeviceFinder::~DeviceFinder()
    {
        // Undoes the registration made in the constructor, so the referenced tree object must
        // still be alive here.
        state.removeListener (this);
    }

    //==========================================================================
    void DeviceFinder::publishProperty (const juce::Identifier& property, const juce::var& value) const
    {
        // The identifier and the value are captured by value, because the change may run on the
        // message thread after this call has returned.
        applyToRoot ([property, value] (juce::ValueTree& root) { root.setProperty (property, value, nullptr); });
    }

    void DeviceFinder::applyToRoot (std::function<void (juce::ValueTree&)> change) const
    {
        // On the message thread the change runs at once and is dropped when state is invalid; on
        // any other thread it goes to rootMirror to be applied on the message thread.
        if (juce::MessageManager::existsAndIsCurrentThread())
        {
            if (state.isValid())
                change (state);

            return;
        }

        rootMirror.changeRootOnMessageThread (std::move (change));
    }

    void DeviceFinder::recordOtherSerial (const juce::String& serial) const
    {
        // Looked up where the tree is written, so that searches racing each
        // other still add each serial once.
        applyToRoot ([serial] (juce::ValueTree& root)
        {
            // A SERIAL_ARRAY child matches through its first SERIAL_ARRAY_ITEM child only, and
            // children of other types are skipped.
            for (const auto& child : root)
                if (child.hasType (ids::SERIAL_ARRAY)
                    && child.getChildWithName (ids::SERIAL_ARRAY_ITEM)[ids::SERIAL].toString() == serial)
                    return;

            juce::ValueTree item (ids::SERIAL_ARRAY_ITEM);
            item.setProperty (ids::SERIAL, serial, nullptr);

            // The record is filled before it is appended, so listeners see it complete, with its
            // item and serial already set.
            juce::ValueTree record (ids::SERIAL_ARRAY);
            record.appendChild (item, nullptr);
            root.appendChild (record, nullptr);
        });
    }

    void DeviceFinder::rememberAddress (const juce::String& ip)
    {
        // Without an HTTP client nothing is remembered and the caller carries on.
        if (tcpIp != nullptr)
            tcpIp->setIp (ip);
    }

    //==========================================================================
    bool DeviceFinder::reportUnusableIdentity (Check check, const juce::String& reply,
                                               const RootPropertyMirror::Snapshot& root)
    {
        const auto page = UnitPages::readIdentityPage (reply);

        if (page.usable())
            return false;

        // The probe tells support whether the bound unit still answers at all.
        const auto boundAddress = root.text (ids::DEVICE_IP);
        // Callers reach this point only after testing tcpIp. An empty DEVICE_IP skips the network
        // probe and logs TcpIp::notReachable instead.
        const int probe = boundAddress.isEmpty() ? TcpIp::notReachable : tcpIp->isReachable (boundAddress);
        const auto subFolder = root.text (ids::DEVICE_NAME);
        const bool identityRead = check == Check::identityRead;
        const char* const checkName = identityRead ? "GetSerialFromDevice" : "CheckRightDevice";

        if (page.notFound)
        {
            // The identity read names the probe here, the identity check does not.
            const auto message = identityRead ? "Error in GetSerialFromDevice, find 404 " + juce::String (probe)
                                              : juce::String ("Error in CheckRightDevice, find 404");
            writeLogLine (logCodeCheckFailed, message, KSW_LOG_SOURCE, __LINE__, subFolder.toRawUTF8());
        }

        // Both flags are tested separately, so one page can produce two log lines.
        if (page.tooShort)
            writeLogLine (logCodeCheckFailed, lengthMessage (checkName, page, reply, probe), KSW_LOG_SOURCE, __LINE__,
                          subFolder.toRawUTF8());

        return true;
    }

    std::optional<juce::String> DeviceFinder::readSerial (const juce::String& ip)
    {
        return readSerial (ip, rootMirror.snapshot());
    }

    std::optional<juce::String> DeviceFinder::readSerial (const juce::String& ip, const Snapshot& root)
    {
        if (tcpIp == nullptr)
            return std::nullopt;

        // Blocks for the request. No reply and an unusable page both give nullopt, and only the
        // unusable page is logged.
        const auto reply = tcpIp->request (identityPage, ip);

        if (! reply.received() || reportUnusableIdentity (Check::identityRead, reply.text, root))
            return std::nullopt;

        auto serial = UnitPages::readIdentityPage (reply.text).serial;

        // A unit whose page names errorText as its serial is rejected too, so the optional result
        // and the string result agree on what failure is.
        if (serial.has_value() && *serial == errorText)
            return std::nullopt;

        return serial;
    }

    juce::String DeviceFinder::GetSerialFromDevice (const juce::String& ip)
    {
        // Maps nullopt back to errorText for callers that expect a string.
        return readSerial (ip).value_or (errorText);
    }

    int DeviceFinder::CheckRightDevice()
    {
        return checkRightDevice (rootMirror.snapshot());
    }

    int DeviceFinder::checkRightDevice (const Snapshot& root)
    {
        // Returns -2 when there is no client or no reply and -1 for an unusable page; otherwise it
        // returns matchIdentity's result against the snapshot's DEVICE_NAME and SERIAL, cast to
        // int.
        if (tcpIp == nullptr)
            return -2;

        const auto reply = tcpIp->request (identityPage, root.text (ids::DEVICE_IP));

        if (! reply.received())
            return -2;

        if (reportUnusableIdentity (Check::identityCheck, reply.text, root))
            return -1;

        return static_cast<int> (UnitPages::matchIdentity (reply.text, root.text (ids::DEVICE_NAME), root.text (ids::SERIAL)));
    }

    int DeviceFinder::getPortFromDevice (const juce::String& ip)
    {
        if (tcpIp == nullptr)
            return -1;

        TcpIp::Reply reply;

        {
            // Only the request is held under portLock, so concurrent port queries take turns on
            // the network while parsing and publishing run unlocked.
            const juce::ScopedLock sl (portLock);
            reply = tcpIp->request (infoPage, ip);
        }

        if (! reply.received())
        {
            // Only a missing reply publishes -1 here; the failed outcome below returns -1 without
            // touching DEVICE_PORT.
            publishProperty (ids::DEVICE_PORT, -1);
            return -1;
        }

        const auto info = UnitPages::readInfoPort (reply.text);

        switch (info.outcome)
        {
            case UnitPages::InfoPort::Outcome::port:
                publishProperty (ids::DEVICE_PORT, info.port);
                return info.port;

            case UnitPages::InfoPort::Outcome::nothingRead:
                // Returns 0 without publishing anything here.
                return 0;

            case UnitPages::InfoPort::Outcome::failed:
                break;
        }

        return -1;
    }

    int DeviceFinder::isDeviceReachable()
    {
        return isDeviceReachable (rootMirror.snapshot());
    }

    int DeviceFinder::isDeviceReachable (const Snapshot& root)
    {
        if (tcpIp == nullptr)
            return -1;

        const auto boundAddress = root.text (ids::DEVICE_IP);

        if (boundAddress.isEmpty())
            return -1;

        // Stops at the first probe with a result above zero; three misses give -1.
        for (int probe = 0; probe < probesPerCheck; ++probe)
            if (tcpIp->isReachable (boundAddress) > 0)
                return 1;

        return -1;
    }

    //==========================================================================
    // The search. Its publications are posted to the message thread and
    // land after it has moved on, so it never reads back what it wrote: the
    // picked address travels as a value, and every root property it needs
    // comes from the one snapshot taken when it began.
    int DeviceFinder::findDevice()
    {
        // Without a held serial, a lone responder is taken whatever its serial is.
        return search (rootMirror.snapshot(), LoneResponder::takenWhateverItsSerial);
    }

    int DeviceFinder::findDevice (const juce::String& heldSerial)
    {
        if (heldSerial.isEmpty())
            return findDevice();

        // The held serial stands in for the root's SERIAL in every step:
        // the stored address check, the pick among several responders.
        auto root = rootMirror.snapshot();
        root.values.set (ids::SERIAL, heldSerial);
        return search (root, LoneResponder::onlyWithStoredSerial);
    }

    int DeviceFinder::search (const Snapshot& root, LoneResponder loneResponder)
    {
        const auto subFolder = root.text (ids::DEVICE_NAME);

        // This is published before any request, so watchers see the search start even when the
        // stored address answers at once.
        publishProperty (ids::SEARCHING_DEVICE_NUMBER, 1);

        // A confirmed stored address ends the search, and the sweep runs only when it is not
        // confirmed.
        if (checkStoredIp (root) >= 1)
        {
            writeLogLine (logCodeDeviceFound, "Device gefunden ", KSW_LOG_SOURCE, __LINE__, subFolder.toRawUTF8());
            // The snapshot's DEVICE_IP is the address that checkStoredIp just confirmed.
            publishFoundUnit (root.text (ids::DEVICE_IP), root, true);
            return 1;
        }

        juce::String picked;

        switch (searchByBroadcast (root, picked, loneResponder))
        {
            case unitPicked:
                writeLogLine (logCodeDeviceFound, " Mit Broadcast Device gefunden ", KSW_LOG_SOURCE, __LINE__,
                              subFolder.toRawUTF8());
                publishFoundUnit (picked, root, false);
                return 1;

            // When several units answered and none was picked, the search still returns 1, raising
            // the wrong-serial alert instead of publishing an address.
            case nonePickedNoSerial:
            case nonePickedOtherSerials:
                publishProperty (ids::SERIAL_ALERT_WRONG_SERIAL, true);
                publishProperty (ids::DEVICE_FINDER_RESULT, 1);
                publishProperty (ids::DEVICE_FINDER_SEARCHING, false);
                return 1;

            case noResponder:
                publishProperty (ids::DEVICE_FINDER, false);
                publishProperty (ids::DEVICE_FINDER_RESULT, -1);
                publishProperty (ids::DEVICE_FINDER_SEARCHING, false);
                return -1;

            // The results that reach this point are noUsableResponder and responderUnreachable,
            // and both lead to the retry below.
            default:
                break;
        }

        // A server instance among several asks once more; what it finds is
        // published by that search alone.
        if (static_cast<bool> (root[ids::SERVER]) && static_cast<int> (root[ids::PLUGIN_COUNT]) > 1)
        {
            juce::String ignored;
            // The retry uses the same snapshot and lone-responder rule; its result and pick are
            // discarded.
            searchByBroadcast (root, ignored, loneResponder);
        }

        // Returns -1 whether or not the second sweep found a unit.
        publishProperty (ids::DEVICE_FINDER_SEARCHING, false);
        return -1;
    }

    int DeviceFinder::checkStoredIp (const Snapshot& root)
    {
        const auto ip = root.text (ids::DEVICE_IP);

        if (ip.isEmpty())
            return -1;

        // The address is handed to the HTTP client before any check and stays there even when the
        // checks fail.
        rememberAddress (ip);

        // Reachability is probed first, so an address with no listener costs no identity request.
        if (isDeviceReachable (root) < 1)
            return -1;

        const auto identity = checkRightDevice (root);

        // Result 1 confirms the unit. Results -1 and -2 go on to the log line and the serial read
        // below.
        if (identity == 1)
            return 1;

        // A unit of ours with another serial: the address stays, the sweep
        // looks for the right one.
        if (identity == 2)
            return -1;

        writeLogLine (logCodeWrongDeviceAtStoredIp,
                      "Could load a ip and a device is answering but has not the right device name or serial number",
                      KSW_LOG_SOURCE, __LINE__, root.text (ids::DEVICE_NAME).toRawUTF8());

        // Whatever answers there is no unit of ours at all: forget the address.
        if (! readSerial (ip, root).has_value())
            publishProperty (ids::DEVICE_IP, juce::String());

        return -1;
    }

    int DeviceFinder::searchByBroadcast (const Snapshot& root, juce::String& pickedIp, LoneResponder loneResponder)
    {
        // A missing broadcast module or a sweep result below 1 gives noUsableResponder, so search
        // does not clear DEVICE_FINDER in this case.
        if (broadcast == nullptr || broadcast->broadcastToAllInterfaces() < 1)
            return noUsableResponder;

        // Read once, right after this sweep: a scheduled sweep may start
        // over the lists at any time after.
        juce::StringArray responders;

        {
            // The lock is held only while copying and is released before any request, so the slow
            // checks below run on the copy.
            const juce::ScopedLock sl (broadcast->listLock);

            for (int i = 0; i < broadcast->deviceCount; ++i)
                responders.add (broadcast->ipList[i]);   // "" beyond the list's end
        }

        return searchOnResponderList (root, responders, pickedIp, loneResponder);
    }

    bool DeviceFinder::probeResponder (const juce::String& ip)
    {
        // With a null client the loop never probes, which counts as unreachable.
        for (int probe = 0; probe < probesPerCheck && tcpIp != nullptr; ++probe)
            if (tcpIp->isReachable (ip) > 0)
                return true;

        return false;
    }

    int DeviceFinder::searchOnResponderList (const Snapshot& root, const juce::StringArray& responders,
                                             juce::String& pickedIp, LoneResponder loneResponder)
    {
        // This is the only source of noResponder, the result for which search clears
        // DEVICE_FINDER.
        if (responders.isEmpty())
            return noResponder;

        if (responders.size() == 1)
        {
            const auto ip = responders[0];

            // An empty lone entry stands for an index beyond the list's end, so there is no
            // address to ask.
            if (ip.isEmpty())
                return noUsableResponder;

            // An empty stored serial leaves nothing to compare against, so the lone responder is
            // then taken as in the default mode.
            if (loneResponder == LoneResponder::onlyWithStoredSerial && root.text (ids::SERIAL).isNotEmpty())
                return examineLoneResponder (root, ip, pickedIp);

            // Taken whatever its serial: the only unit there is.
            rememberAddress (ip);
            // DEVICE_IP is published before the probes, so a lone responder that is unreachable or
            // gives no serial still leaves its address published.
            publishProperty (ids::DEVICE_IP, ip);

            if (! probeResponder (ip))
                return responderUnreachable;

            const auto serial = readSerial (ip, root);

            if (! serial.has_value())
                return noUsableResponder;

            publishProperty (ids::SERIAL, *serial);
            pickedIp = ip;
            return unitPicked;
        }

        const auto stored = root.text (ids::SERIAL);

        // Responders are tried in order, and the first readable serial that matches wins, or the
        // first readable one when no serial is stored. With stored "B" and responders giving "A"
        // then "B", "A" is recorded and "B" is picked; responders after the pick are not read.
        for (const auto& ip : responders)
        {
            if (ip.isEmpty())
                continue;

            const auto serial = readSerial (ip, root);

            if (! serial.has_value())
                continue;

            if (stored.isEmpty() || *serial == stored)
            {
                rememberAddress (ip);
                publishProperty (ids::DEVICE_IP, ip);
                publishProperty (ids::SERIAL, *serial);
                pickedIp = ip;
                return unitPicked;
            }

            recordOtherSerial (*serial);
        }

        // With no stored serial, reaching this point means no responder gave a readable serial.
        return stored.isNotEmpty() ? nonePickedOtherSerials : nonePickedNoSerial;
    }

    // The lone responder of an instance that holds another unit's
    // settings: nothing about it is published until its serial is known to
    // be the stored one.
    int DeviceFinder::examineLoneResponder (const Snapshot& root, const juce::String& ip, juce::String& pickedIp)
    {
        if (! probeResponder (ip))
            return responderUnreachable;

        const auto serial = readSerial (ip, root);

        if (! serial.has_value())
            return noUsableResponder;

        // Compares against the snapshot's SERIAL, which in a held-serial search is the held
        // serial.
        if (*serial != root.text (ids::SERIAL))
        {
            recordOtherSerial (*serial);
            return nonePickedOtherSerials;
        }

        rememberAddress (ip);
        publishProperty (ids::DEVICE_IP, ip);
        publishProperty (ids::SERIAL, *serial);
        pickedIp = ip;
        return unitPicked;
    }

    void DeviceFinder::publishFoundUnit (const juce::String& ip, const Snapshot& root, bool storedAddressConfirmed)
    {
        // A read that fails now leaves SERIAL as it was: a failure is never a serial.
        if (const auto serial = readSerial (ip, root))
            publishProperty (ids::SERIAL, *serial);

        // The return value is published as it stands, so after a found unit DEVICE_PORT holds the
        // port, 0 or -1, even in the cases where getPortFromDevice itself publishes nothing.
        publishProperty (ids::DEVICE_PORT, getPortFromDevice (ip));
        publishProperty (ids::DEVICE_FINDER, false);
        publishProperty (ids::CONNECTION, true);

        // DEVICE_CHECKER is cleared only for a confirmed stored address, not after a sweep pick.
        if (storedAddressConfirmed)
            publishProperty (ids::DEVICE_CHECKER, false);

        // The result and the end of searching are published last, after the unit's properties, and
        // publishProperty keeps that order on the message thread.
        publishProperty (ids::DEVICE_FINDER_RESULT, 1);
        publishProperty (ids::DEVICE_FINDER_SEARCHING, false);
    }
} // namespace KSW
