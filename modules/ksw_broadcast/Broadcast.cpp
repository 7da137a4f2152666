#include "modules/ksw_broadcast/Broadcast.h"

#include "modules/common/LogFile.h"
#include "modules/common/StateIdentifiers.h"
#include "modules/ksw_broadcast/DiscoveryProtocol.h"

#include <chrono>

namespace KSW
{
    namespace ids = StateIdentifiers;

    namespace
    {
        // How long the destructor lets a running exchange finish on its own
        // before it insists.
        constexpr int jobStopWaitMs = 3000;

        // How often a waiting sweep looks whether its exchanges are done.
        constexpr int sweepPollMs = 5;

        // The request goes out at once unless the send buffer is full.
        constexpr int requestSendTimeoutMs = 100;

        using SteadyClock = std::chrono::steady_clock;

        int msUntil (SteadyClock::time_point deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - SteadyClock::now()).count();
            return (int) juce::jlimit<decltype (left)> (0, 1 << 30, left);
        }

        class ScopedCount
        {
        public:
            explicit ScopedCount (std::atomic<int>& c) noexcept : count (c) { ++count; }
            ~ScopedCount() { --count; }

        private:
            std::atomic<int>& count;

            JUCE_DECLARE_NON_COPYABLE (ScopedCount)
        };
    } // namespace

    // One sweep's bookkeeping, shared by the sweep, every thread that joined
    // it and each job's callback, so that a job reporting after its sweep
    // stopped waiting still finds it.
    struct Broadcast::SweepProgress
    {
        std::atomic<int> pending { 0 };
        std::atomic<int> found { 0 };
        std::atomic<int> result { sweepRan };
        std::atomic<bool> finished { false };
    };

    //==============================================================================
    Broadcast::BroadcastJob::BroadcastJob (Broadcast* ownerModule, juce::uint32 target, FinishedCallback callback)
        : juce::ThreadPoolJob ("Broadcast Task"),
          owner (ownerModule),
          targetAddress (target),
          onFinished (std::move (callback))
    {
    }

    Broadcast::BroadcastJob::~BroadcastJob() = default;

    juce::ThreadPoolJob::JobStatus Broadcast::BroadcastJob::runJob()
    {
        {
            const juce::ScopedLock sl (owner->listLock);
            owner->lastSerial = {};
        }

        // The pool's stop request (the module is going away) and the owner's
        // abort both end the exchange within one wait slice.
        const Platform::AbortCheck stop ([this] { return shouldExit(); }, &owner->abortRequested);
        const auto result = owner->discoverOnAddress (targetAddress, stop);

        if (onFinished)
        {
            if (result == exchangeReplied)
            {
                juce::String ip, serial;

                {
                    const juce::ScopedLock sl (owner->listLock);
                    ip = owner->firstFoundIp;
                    serial = owner->lastSerial;
                }

                onFinished (true, ip, serial);
            }
            else
            {
                onFinished (false, {}, {});
            }
        }

        return jobHasFinished;
    }

    //==============================================================================
    Broadcast::Broadcast (juce::String name, juce::ValueTree& stateToUse)
        : Broadcast (std::move (name), stateToUse, Platform::InterfaceLister::system())
    {
    }

    Broadcast::Broadcast (juce::String name, juce::ValueTree& stateToUse, const Platform::InterfaceLister& lister)
        : state (stateToUse),
          deviceName (std::move (name)),
          interfaces (lister),
          rootMirror (stateToUse, { ids::SERIAL })
    {
        state.addListener (this);

        ipList.ensureStorageAllocated (10);

        deviceIpList = juce::ValueTree (ids::DEVICE_IP_LIST);

        if (state.isValid())
            state.appendChild (deviceIpList, nullptr);

        for (int i = 0; i < 5; ++i)
            serialList.add ({});

        // Snapshot messages are posted with a weak reference from the pool
        // thread; its shared part is made here, before any other thread can
        // ask for it.
        const juce::WeakReference<Broadcast> firstReference (this);
        juce::ignoreUnused (firstReference);
    }

    Broadcast::~Broadcast()
    {
        state.removeListener (this);

        // Ends every sweep's wait and the running exchange, and keeps a sweep
        // that is just starting from waiting for jobs that will never run.
        closing = true;
        abortRequested = true;

        if (! pool.removeAllJobs (true, jobStopWaitMs))
        {
            // The exchange uses this module's lock and lists, so it must end
            // before they go. Every one of its waits looks at the stop
            // request at least every AbortCheck::pollSliceMs, so this ends
            // within one slice of that.
            pool.removeAllJobs (true, -1);
        }

        while (activeSweepCallers.load() > 0)
            juce::Thread::sleep (sweepPollMs);

        masterReference.clear();
    }

    //==============================================================================
    int Broadcast::broadcastToAllInterfaces()
    {
        const ScopedCount caller (activeSweepCallers);

        writeLog (1, "Start Broadcast To All Interfaces", __LINE__);

        abortRequested = false;

        // A second sweep of this module while one runs would reset the count
        // under the first one's feet; it waits for the running one instead.
        std::shared_ptr<SweepProgress> sweep;
        bool joined = false;

        {
            const juce::ScopedLock sl (sweepLock);

            if (runningSweep != nullptr && ! runningSweep->finished.load())
            {
                sweep = runningSweep;
                joined = true;
            }
            else
            {
                sweep = runningSweep = std::make_shared<SweepProgress>();
            }
        }

        if (! joined)
        {
            const bool stateIsValid = rootMirror.hasRoot();

            if (stateIsValid)
                publishPropertyAsync (ids::BROADCAST, true);

            {
                const juce::ScopedLock sl (listLock);
                deviceCount = 0;
            }

            if (stateIsValid)
                publishPropertyAsync (ids::DEVICE_COUNT, 0);

            const auto targets = listTargets();

            if (targets.empty())
            {
                publishListSnapshotAsync();

                if (rootMirror.hasRoot())
                    publishPropertyAsync (ids::BROADCAST, false);

                sweep->result = sweepHadNoTarget;
                sweep->finished = true;
                return sweepHadNoTarget;
            }

            sweep->pending = (int) targets.size();

            for (const auto target : targets)
                pool.addJob (new BroadcastJob (this, target, callbackFor (sweep)), true);
        }

        while (! sweep->finished.load() && ! abortRequested.load() && ! closing.load())
            juce::Thread::sleep (sweepPollMs);

        if (sweep->finished.load() && sweep->result.load() == sweepHadNoTarget)
            return sweepHadNoTarget;

        writeLog (1, "Ended Broadcast To All Interfaces", __LINE__);
        return sweepRan;
    }

    Broadcast::BroadcastJob::FinishedCallback Broadcast::callbackFor (std::shared_ptr<SweepProgress> sweep)
    {
        return [this, sweep] (bool found, const juce::String&, const juce::String&)
        {
            if (found)
            {
                ++sweep->found;

                if (rootMirror.hasRoot())
                    publishPropertyAsync (ids::CONNECTION, 1);
            }

            if (--sweep->pending == 0)
            {
                if (sweep->found.load() > 0)
                    publishListSnapshotAsync();

                publishPropertyAsync (ids::BROADCAST, false);
                sweep->finished = true;
            }
        };
    }

    std::vector<juce::uint32> Broadcast::listTargets() const
    {
        const auto table = interfaces.listIpv4Interfaces();

        if (! table.has_value())
            return {};

        return Discovery::sweepTargets (*table);
    }

    //==============================================================================
    int Broadcast::discoverOnAddress (juce::uint32 targetAddress, const Platform::AbortCheck& stop)
    {
        Platform::UdpOptions options;
        options.reuseAddress = true;
        options.broadcast = true;

        auto opened = Platform::openUdp ({}, Discovery::replyPort, options);

        const auto end = [this, &opened] (int result)
        {
            opened.socket.close();
            publishPropertyAsync (ids::BROADCAST, false);
            return result;
        };

        if (! opened.ok())
            return end (exchangeSocketFailed);

        // Stopped before it began (an aborted sweep's queued exchange): ask nothing.
        if (stop.requested())
            return end (exchangeNoReply);

        const auto& socket = opened.socket;
        const auto collectionEnd = SteadyClock::now() + std::chrono::milliseconds (maximumCollectionMs);

        // A failed send shows as silence below.
        Platform::sendDatagram (socket, targetAddress, Discovery::requestPort,
                                Discovery::requestText, Discovery::requestSize, requestSendTimeoutMs);

        if (Platform::waitUntilReadable (socket, firstReplyWindowMs, stop) != Platform::WaitResult::ready)
            return end (exchangeNoReply);

        for (;;)
        {
            const auto left = msUntil (collectionEnd);

            if (left <= 0)
                break;

            if (Platform::waitUntilReadable (socket, juce::jmin (nextReplyWindowMs, left), stop) != Platform::WaitResult::ready)
                break;

            char buffer[Discovery::maximumReplyBytes + 1] = {};
            const auto received = Platform::receiveDatagram (socket, buffer, Discovery::maximumReplyBytes, 0, stop);

            if (received.status == Platform::IoStatus::timedOut)
                continue;   // woken without a datagram

            if (received.status == Platform::IoStatus::aborted)
                break;

            if (received.status != Platform::IoStatus::ok)
                return end (exchangeReceiveFailed);

            const auto reply = Discovery::readReply (buffer, received.size, deviceName);

            if (reply.fromExpectedDevice)
                recordReply (reply.serial, received.sender.address);
        }

        return end (exchangeReplied);
    }

    bool Broadcast::recordReply (const juce::String& serial, juce::uint32 sender)
    {
        const auto address = Platform::formatIpv4 (sender);

        const juce::ScopedLock sl (listLock);

        lastSerial = serial;
        senderOctets = { (int) ((sender >> 24) & 0xffu), (int) ((sender >> 16) & 0xffu),
                         (int) ((sender >> 8) & 0xffu), (int) (sender & 0xffu) };

        for (int k = 0; k < deviceCount; ++k)
            if (ipList[k] == address && serialList[k] == serial)
                return false;   // a repeat

        if (deviceCount >= maximumRecordedUnits)
            return false;

        if (publishSerialWhileTheRootHasNone (serial))
            firstFoundIp = address;

        ipList.set (deviceCount, address);
        serialList.set (deviceCount, serial);
        ++deviceCount;
        publishPropertyAsync (ids::DEVICE_COUNT, deviceCount);
        return true;
    }

    //==============================================================================
    void Broadcast::publishPropertyAsync (const juce::Identifier& property, const juce::var& value)
    {
        if (juce::MessageManager::existsAndIsCurrentThread())
        {
            if (state.isValid())
                state.setProperty (property, value, nullptr);

            return;
        }

        rootMirror.changeRootOnMessageThread ([property, value] (juce::ValueTree& tree)
        {
            tree.setProperty (property, value, nullptr);
        });
    }

    bool Broadcast::publishSerialWhileTheRootHasNone (const juce::String& serial)
    {
        const auto rootHasNoSerial = [] (const RootPropertyMirror::Snapshot& root) { return root.text (ids::SERIAL).isEmpty(); };

        if (juce::MessageManager::existsAndIsCurrentThread())
        {
            if (! rootHasNoSerial (rootMirror.snapshot()))
                return false;

            publishPropertyAsync (ids::SERIAL, serial);
            return true;
        }

        // The root is read and taken in one step: a preset loaded in between
        // brings its own serial, which a unit found for the tree it replaced
        // must not overwrite.
        return rootMirror.changeRootOnMessageThreadIf (rootHasNoSerial, [serial] (juce::ValueTree& tree)
        {
            tree.setProperty (ids::SERIAL, serial, nullptr);
        });
    }

    void Broadcast::publishListSnapshotAsync()
    {
        DeviceList list;

        {
            const juce::ScopedLock sl (listLock);

            for (int i = 0; i < deviceCount; ++i)
                list.push_back ({ ipList[i], serialList[i] });
        }

        juce::MessageManager::callAsync ([weakThis = juce::WeakReference<Broadcast> (this), list]
        {
            auto* self = weakThis.get();

            if (self == nullptr || ! self->state.isValid())
                return;

            writeDeviceList (self->deviceIpList, list);
        });
    }

    void Broadcast::writeLog (int code, const juce::String& message, int line) const
    {
        writeLogLine (code, message, KSW_LOG_SOURCE, line, deviceName.toRawUTF8());
    }
} // namespace KSW
