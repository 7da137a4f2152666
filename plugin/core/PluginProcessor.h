#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "modules/common/OnDemandThreadPool.h"
#include "modules/ksw_broadcast/DeviceList.h"
#include "plugin/core/AudioThreadHandOff.h"
#include "plugin/core/ControlLayout.h"
#include "plugin/core/InstanceRegistry.h"
#include "plugin/core/KnobBatchProcessor.h"
#include "plugin/core/OrderedProbeWorker.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>

namespace Persistence
{
    struct RestoredSession;
}

namespace Service
{
    class PresetManager;
}

namespace KSW
{
    class Broadcast;
    class DeviceFinder;
    class TcpIp;
    class UDPReceiver;

    // The plug-in instance a host creates: it owns the parameter state and
    // with it the shared state tree, and keeps the link to one unit. It
    // processes no audio; the audio callbacks pass the input through and only
    // watch the host's bypass.
    class PluginProcessor : public juce::AudioProcessor,
                            private juce::Timer,
                            private juce::AsyncUpdater,
                            private juce::AudioProcessorValueTreeState::Listener,
                            private juce::ValueTree::Listener
    {
    public:
        PluginProcessor();
        ~PluginProcessor() override;

        //==============================================================================
        const juce::String getName() const override;
        void prepareToPlay (double sampleRate, int samplesPerBlock) override;
        void releaseResources() override;
        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
        void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
        double getTailLengthSeconds() const override;
        bool acceptsMidi() const override;
        bool producesMidi() const override;
        juce::AudioProcessorEditor* createEditor() override;
        bool hasEditor() const override;
        int getNumPrograms() override;
        int getCurrentProgram() override;
        void setCurrentProgram (int index) override;
        const juce::String getProgramName (int index) override;
        void changeProgramName (int index, const juce::String& newName) override;
        void getStateInformation (juce::MemoryBlock& destData) override;
        void setStateInformation (const void* data, int sizeInBytes) override;

        static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

        // Serial of the unit whose settings this instance holds. Read under serialMutex.
        juce::String getSavedSerial();

        // True once the first editor was created; nothing links to a unit before.
        bool hasCreatedEditor() const noexcept { return editorCreated.load(); }

        // The host's bypass as the audio callbacks last saw it.
        bool isHostBypassed() const noexcept { return hostBypassed.load(); }

        // True while the instance has released its unit because the host bypasses it.
        bool isParked() const noexcept { return parked.load(); }

        bool isStateReady() const noexcept { return stateReady.load(); }
        bool isRestorePending() const noexcept { return restorePending.load(); }

        // Takes one part of the unit's streamed state (the "knobs" or the
        // "comp" text) from the unit at `unitAddress` into the override flags,
        // the parameters and the root properties. Message thread; a call from
        // elsewhere is handed to it.
        void handleDeviceJson (const juce::String& json, const juce::String& unitAddress);

        // Takes one unit value of control `index` into the system: Bypass,
        // a level parameter, or (control 7) the screen brightness.
        void applyDeviceKnob (int index, float value);

        // Sets level parameter `index` from a unit value (limited and snapped
        // to the parameter's range).
        void setParameterFromDevice (int index, float value);

        // Another instance's change of control `controlIndex`: taken into
        // the parameter (without sending it again) when this instance is
        // bound to the same unit. Message thread.
        void mirrorRemoteChange (const juce::String& unitAddress, int controlIndex, float value);

        // Blinks the bound unit's Bypass light; a second call restarts the
        // blink. Nothing happens without a unit. Message thread.
        void startIdentifyBlink();

        // Keeps the processor's own next change of control `index` (0 to 7)
        // from travelling back to the unit or to other instances.
        void armEchoGuard (int index);

        static constexpr juce::int64 echoGuardWindowMs = 50;

        // The units that announce themselves within `windowMs` (UDP port
        // 50002), each confirmed by its identity page, in order of their
        // first announcement. Blocks for the window and the identity reads:
        // job-pool threads only. Ends early, with what it has, when the
        // processor shuts down.
        DeviceList collectDeviceAnnouncements (juce::uint32 windowMs);

        class IdentifyBlinker;

        //==============================================================================
        // The device link: finding the unit, binding it, keeping it.

        // The link state a reconnect attempt starts from, as the message
        // thread saw it when the attempt was asked for; the attempt itself
        // reads no state-tree property.
        struct ReconnectRequest
        {
            juce::String deviceIp;
            juce::String serial;
            juce::String slaveIp;
            juce::String savedSerial;
            int instanceCount = 0;
            juce::WeakReference<PluginProcessor> processor;
            juce::uint64 ticket = 0;   // which attempt this is
        };

        // The unit an attempt found, on its way to the message thread.
        struct ReconnectResult
        {
            juce::WeakReference<PluginProcessor> processor;
            juce::String ip;
            juce::String serial;
            int port = 0;              // the unit's state stream port; 0 or less: the query failed
            juce::uint64 ticket = 0;   // the attempt that found it
        };

        // How a request of connectToDevice ended.
        enum class ConnectOutcome
        {
            answered,    // the unit answered and is now the current one
            noAnswer,    // no unit answered there with its serial (or no address was given): no unit is current
            superseded   // a later change of the link (another switch, an unbind, a rescan,
                         // the host's bypass, the instance closing) came first; nothing was applied
        };

        using ConnectCompletion = std::function<void (ConnectOutcome)>;

        // Makes `ip` the current unit, or forgets the current one (empty ip:
        // only currentIp is emptied). The reachability probe and the unit's
        // identity read run off the message thread; their outcome is applied
        // on the message thread, the unit's own serial taken as SERIAL and
        // as the held serial before its address becomes DEVICE_IP. A unit
        // that takes the connection but cannot say who it is has not
        // answered: the held serial stays, as after a probe that failed.
        // `onDone` is called exactly once for every call, always on the
        // message thread and never from within this call, also when the
        // outcome is dropped as stale. Message thread (a call from elsewhere
        // is handed to it).
        void connectToDevice (const juce::String& ip, bool clearRestorePending, ConnectCompletion onDone = {});

        // "Rescan Devices": lets go of the bound unit and looks for it first.
        // Message thread (a call from elsewhere is handed to it).
        void rescanDevices();

        // Whether a unit is bound: made current by a probe that reached it
        // and still the state's DEVICE_IP. Message thread.
        bool isUnitBound() const;

        bool isReconnectInFlight() const noexcept { return reconnectInFlight.load() != 0; }

        // A probe of the bound unit (a binding's or a stream change's check) not yet finished.
        bool isLinkCheckPending() const noexcept { return linkWorker.getNumPending() > 0; }

    private:
        //==============================================================================
        void timerCallback() override;
        void handleAsyncUpdate() override;
        void parameterChanged (const juce::String& parameterID, float newValue) override;
        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
        void valueTreeRedirected (juce::ValueTree& tree) override;

        void setUpDeviceModules();
        void rebindRootValues();

        // The host's saved state and the device settings file.
        void saveDeviceSettings (const juce::ValueTree& stateCopy);
        juce::String boundUnitAddress();
        void setRestoredParameters (const Persistence::RestoredSession& restored);
        void probeBoundUnitThenRestore (std::shared_ptr<const Persistence::RestoredSession> restored, juce::uint64 generation);
        void applyRestore (const Persistence::RestoredSession& restored, bool unitConfirmed, juce::uint64 generation);
        void finishRestore (bool serialRestored);

        // The device link (PluginProcessorDeviceLink.cpp). Parks the
        // instance while the host bypasses it and takes the unit back when
        // the bypass ends: callable from any thread, acts on the message
        // thread.
        void applyBypassChange (bool bypassed);
        void kickReconnect();
        void runDiscoverySweep();
        void attemptReconnect (const ReconnectRequest& request);
        void applyReconnectResult (const ReconnectResult& result);
        void completeReconnectResult (const ReconnectResult& result, bool reached);
        void finishConnect (const juce::String& ip, bool clearRestorePending, bool reached,
                            const juce::String& unitSerial = {});
        void pushRestoredValues (const juce::String& ip);
        void settleUnboundLink();
        void holdSavedUnitSerial();
        void endReconnectAttempt (juce::uint64 ticket);
        bool holdsSettingsOf (const juce::String& serial);
        bool isLinkUp() const;
        bool reachesUnit (const juce::String& ip);
        void reactToDeviceLink (juce::ValueTree& tree, const juce::Identifier& property);
        void checkUnitAfterStreamChange();
        void queryPortAfterSweep();
        void stopDeviceLinkJobs();

        // Any thread; they take effect on the message thread.
        static void setArbitrationReason (juce::WeakReference<PluginProcessor> processor, const juce::String& text);
        static void publishDeviceList (juce::WeakReference<PluginProcessor> processor, const DeviceList& list);

        // The host's audio thread, as the audio callbacks last saw it; never
        // the message thread. Lock-free, so that parameterChanged can tell
        // it apart without asking the framework (which takes a lock).
        void noteAudioThread() noexcept;
        bool isOnAudioThread() const noexcept;

        // Message thread: a control change the host made on its audio thread.
        void sendAudioThreadChange (int index, float value);

        // Outbound control changes and the identify blink.
        bool isEchoGuarded (int index) const noexcept;
        void sendBypassKnob (float value, const juce::String& unitAddress);
        void copyOutboundProperty (const juce::ValueTree& root, const juce::Identifier& property);
        void copyOutboundProperties();

        //==============================================================================
        // Members are declared in the order they must be built; the destructor
        // relies on the reverse order for what it does not tear down itself.
    public:
        juce::AudioProcessorValueTreeState valueTreeState;

        // The device name a unit must report; also the state tree's type.
        const juce::String deviceName { "HLV" };

        // The address last made current; message thread only.
        juce::String currentIp;

    private:
        std::atomic<bool> parked { false };

        // Connection attempts and discovery sweeps run here, never on the
        // message thread.
        OnDemandThreadPool jobPool { 3 };

        // The link's probes and port queries, in the order of the state
        // changes that asked for them, off the message thread.
        OrderedProbeWorker linkWorker;

        // Held from construction to the end of destruction.
        std::shared_ptr<InstanceRegistry> instanceRegistry { InstanceRegistry::getInstance() };

    public:
        // Guards savedSerial; the editor takes it to read the saved serial.
        std::mutex serialMutex;

    private:
        // Held for a whole reconnect attempt or several-instance sweep.
        std::mutex reconnectMutex;

        // Identity and port checks of a unit, and the HTTP client they use;
        // created during set-up, deleted late in the destructor.
        std::unique_ptr<DeviceFinder> deviceFinder;
        std::unique_ptr<TcpIp> tcpIp;

        // Discovery by broadcast; created first of the network modules
        // during set-up, deleted late in the destructor.
        std::unique_ptr<Broadcast> broadcast;

        // The unit's state stream; created during set-up, deleted early in
        // the destructor.
        std::unique_ptr<UDPReceiver> udpReceiver;

    public:
        // Presets; created last in the constructor, deleted with the members.
        // The editor builds its preset bar on it.
        std::unique_ptr<Service::PresetManager> presetManager;

    private:
        juce::Value pluginInit;

        // Set first by the destructor; every job, message and tick checks it.
        std::atomic<bool> shuttingDown { false };
        std::atomic<bool> editorCreated { false };

        // The ticket of the reconnect attempt that is queued, running or
        // whose result is not yet applied; 0 for none. An attempt clears
        // only its own ticket, so one that a rescan or a device switch has
        // replaced cannot end its successor's turn.
        std::atomic<juce::uint64> reconnectInFlight { 0 };
        juce::uint64 lastReconnectTicket = 0;   // message thread
        std::atomic<bool> applyingReconnect { false };

        // Changes whenever the binding changes (a unit made current or
        // forgotten, a park, a rescan), so that a probe's outcome meant for
        // an earlier binding is not applied to a later one. Message thread.
        juce::uint64 linkGeneration = 0;

        // Device switches whose probe is still out. Message thread.
        int connectProbesPending = 0;

        // Written by the audio thread, read by the message thread.
        std::atomic<bool> hostBypassed { false };

        // What the audio thread hands to the message thread: bypass edges and
        // the host's automation delivered inside the audio callback. Its relay
        // asks for the drain (handleAsyncUpdate) off the audio thread.
        AudioThreadHandOff audioHandOff { [this] { triggerAsyncUpdate(); } };

        // The thread of the last audio callback that did not run on the
        // message thread, and the message thread as this instance last saw it.
        std::atomic<juce::Thread::ThreadID> audioThreadId { nullptr };
        std::atomic<juce::Thread::ThreadID> messageThreadId { nullptr };

        std::atomic<juce::int64> lastReconnectAttemptMs { 0 };
        std::atomic<bool> sweepRunning { false };
        juce::int64 lastSweepMs = 0;
        juce::int64 sweepJitterMs = 0;
        juce::Random sweepJitterRandom;   // the message thread's own; the shared one is drawn from on other threads

        juce::String savedSerial;

        // Written on the host's thread by a state restore, read on the message thread.
        std::atomic<bool> restorePending { false };
        std::atomic<bool> stateReady { false };

        // Counts the host's restores; one that waited for its unit probe is
        // dropped when a later one came meanwhile.
        std::atomic<juce::uint64> restoreGeneration { 0 };

        // Echo guard: per control "0" to "7", the counter time until which a
        // change the processor made itself is not sent back to the unit.
        // Deadlines are on a 64-bit monotonic millisecond clock, which
        // never wraps.
        std::array<std::atomic<juce::int64>, 8> suppressUntilMs {};

        // What an outbound change needs from the state tree (DEVICE_IP,
        // HTTP_PORT, PLUGIN_INIT), copied whenever one of them is written,
        // for changes that arrive off the message thread and must not read
        // the tree while the message thread writes it.
        struct OutboundTarget
        {
            juce::String unitAddress;
            int httpPort = 80;
            bool takingUnitValues = true;
        };

        juce::SpinLock outboundCopyLock;
        OutboundTarget outboundCopy;

    public:
        juce::OwnedArray<KnobLayoutEntry> knobLayout;
        juce::OwnedArray<ButtonLayoutEntry> buttonLayout;

    private:
        KnobBatchProcessor knobSender;

        juce::Value devicePort;

        std::unique_ptr<IdentifyBlinker> identifyBlinker;

        JUCE_DECLARE_WEAK_REFERENCEABLE (PluginProcessor)
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginProcessor)
    };
} // namespace KSW
