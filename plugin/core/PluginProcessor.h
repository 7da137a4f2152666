#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "modules/ksw_broadcast/DeviceList.h"
#include "plugin/core/ControlLayout.h"
#include "plugin/core/InstanceRegistry.h"
#include "plugin/core/KnobBatchProcessor.h"

#include <array>
#include <atomic>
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

        // Parks the instance while the host bypasses it and takes the unit
        // back when the bypass ends. Callable from any thread; acts on the
        // message thread.
        void applyBypassChange (bool bypassed);
        void setArbitrationReason (const juce::String& reason);
        void kickReconnect();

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
        juce::ThreadPool jobPool { 3 };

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
        std::atomic<bool> reconnectInFlight { false };
        std::atomic<bool> applyingReconnect { false };

        // Written by the audio thread, read by the message thread.
        std::atomic<bool> hostBypassed { false };

        std::atomic<juce::int64> lastReconnectAttemptMs { 0 };
        std::atomic<bool> sweepRunning { false };
        juce::int64 lastSweepMs = 0;
        juce::int64 sweepJitterMs = 0;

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
