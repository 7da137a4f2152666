#pragma once

#include "modules/common/OnDemandThreadPool.h"
#include "modules/common/RootPropertyMirror.h"
#include "modules/ksw_broadcast/DeviceList.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Sockets.h"

#include <juce_data_structures/juce_data_structures.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace KSW
{
    // Finds the units on every local IPv4 network at once. A sweep asks each
    // network's broadcast address with one discovery exchange, on the
    // module's own one-thread pool, and leaves behind the responder list:
    // `deviceCount` and the index-parallel `ipList` and `serialList`, read
    // under `listLock`. Progress and results are published into the state
    // tree on the message thread (BROADCAST, DEVICE_COUNT, CONNECTION, a
    // unit's SERIAL while the root has none, and the DEVICE_IP_LIST child
    // this module created).
    //
    // Only entries below deviceCount belong to the latest sweep; entries
    // above are left from earlier ones and are overwritten index by index.
    // An index beyond a list's end reads as empty text.
    class Broadcast : public juce::ValueTree::Listener
    {
    public:
        // One exchange with one target address, run on the module's pool.
        // It reports its outcome exactly once through onFinished, also when
        // it was asked to stop; a job deleted before it ran never reports.
        class BroadcastJob : public juce::ThreadPoolJob
        {
        public:
            using FinishedCallback = std::function<void (bool found, const juce::String& ip, const juce::String& serial)>;

            // targetAddress in host byte order.
            BroadcastJob (Broadcast* owner, juce::uint32 targetAddress, FinishedCallback onFinished);
            ~BroadcastJob() override;

            JobStatus runJob() override;

            Broadcast* const owner;              // not owned
            const juce::uint32 targetAddress;
            FinishedCallback onFinished;         // may be empty

        private:
            JUCE_DECLARE_NON_COPYABLE (BroadcastJob)
        };

        // How long an exchange listens. A unit must answer within the first
        // window; each further reply must follow the one before within the
        // second. The last bounds the whole collection, so that a peer that
        // never falls silent cannot hold the pool.
        static constexpr int firstReplyWindowMs = 1000;
        static constexpr int nextReplyWindowMs = 500;
        static constexpr int maximumCollectionMs = 5000;

        // A sweep records at most this many units; further replies are read
        // and ignored, so that a flood of made-up serials cannot grow the
        // lists (and the repeat search over them) without bound.
        static constexpr int maximumRecordedUnits = 256;

        // Exchange results.
        static constexpr int exchangeReplied = 1;
        static constexpr int exchangeReceiveFailed = -5;
        static constexpr int exchangeNoReply = -6;
        static constexpr int exchangeSocketFailed = 10;

        // Sweep results.
        static constexpr int sweepRan = 1;
        static constexpr int sweepHadNoTarget = -1;

        // The module appends its DEVICE_IP_LIST child to `state` at once and
        // listens to `state` (the caller's own tree object, which must
        // outlive the module). Construct on the message thread.
        Broadcast (juce::String deviceName, juce::ValueTree& state);

        // The same with the interface list taken from `interfaces` (which
        // must outlive the module) instead of the system's.
        Broadcast (juce::String deviceName, juce::ValueTree& state, const Platform::InterfaceLister& interfaces);

        ~Broadcast() override;

        // Runs one sweep on the calling thread (never the message thread: it
        // waits for the exchanges). 1 when it asked and waited for its
        // exchanges, whatever they found, also after an abort; -1 when there
        // was no interface address to ask. A sweep that starts while another
        // one of this module runs joins it instead of starting over: it
        // resets nothing and returns when that sweep has ended.
        int broadcastToAllInterfaces();

        //==============================================================================
        // Members in the order they are built.
    private:
        juce::ValueTree& state;
        const juce::String deviceName;

    public:
        // Address of the last unit recorded while the root had no SERIAL.
        juce::String firstFoundIp;

        // Units recorded since the current sweep started.
        int deviceCount = 0;

        // Ends a sweep's wait and its exchanges; set by the owner when it
        // shuts down.
        std::atomic<bool> abortRequested { false };

    private:
        std::array<int, 4> senderOctets {};

    public:
        juce::StringArray ipList;
        juce::StringArray serialList;

    private:
        juce::ValueTree deviceIpList;
        OnDemandThreadPool pool { 1 };

    public:
        // Guards deviceCount, ipList, serialList and firstFoundIp (and the
        // module's last reply).
        juce::CriticalSection listLock;

    private:
        juce::String lastSerial;

        //==============================================================================
        struct SweepProgress;

        int discoverOnAddress (juce::uint32 targetAddress, const Platform::AbortCheck& stop);
        bool recordReply (const juce::String& serial, juce::uint32 sender);

        void publishPropertyAsync (const juce::Identifier& property, const juce::var& value);
        bool publishSerialWhileTheRootHasNone (const juce::String& serial);
        void publishListSnapshotAsync();

        BroadcastJob::FinishedCallback callbackFor (std::shared_ptr<SweepProgress> sweep);
        std::vector<juce::uint32> listTargets() const;
        void writeLog (int code, const juce::String& message, int line) const;

        const Platform::InterfaceLister& interfaces;

        // The root's handle and SERIAL as the thread that writes the tree
        // left them, for the pool thread and the sweeping threads, which must
        // not read the tree itself.
        RootPropertyMirror rootMirror;

        juce::CriticalSection sweepLock;
        std::shared_ptr<SweepProgress> runningSweep;

        // Threads inside broadcastToAllInterfaces; the destructor waits for
        // them to leave.
        std::atomic<int> activeSweepCallers { 0 };

        // Set by the destructor and never cleared, unlike abortRequested,
        // which every sweep start clears.
        std::atomic<bool> closing { false };

        JUCE_DECLARE_WEAK_REFERENCEABLE (Broadcast)
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Broadcast)
    };
} // namespace KSW
