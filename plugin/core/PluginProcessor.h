#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/core/ControlLayout.h"

#include <array>
#include <atomic>
#include <mutex>

namespace KSW
{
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

    private:
        //==============================================================================
        void timerCallback() override;
        void handleAsyncUpdate() override;
        void parameterChanged (const juce::String& parameterID, float newValue) override;
        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
        void valueTreeRedirected (juce::ValueTree& tree) override;

        void setUpDeviceModules();
        void rebindRootValues();

        // Parks the instance while the host bypasses it and takes the unit
        // back when the bypass ends. Callable from any thread; acts on the
        // message thread.
        void applyBypassChange (bool bypassed);
        void setArbitrationReason (const juce::String& reason);
        void kickReconnect();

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

    public:
        // Guards savedSerial; the editor takes it to read the saved serial.
        std::mutex serialMutex;

    private:
        // Held for a whole reconnect attempt or several-instance sweep.
        std::mutex reconnectMutex;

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

        // Echo guard: per control "0" to "7", the counter time until which a
        // change the processor made itself is not sent back to the unit.
        std::array<std::atomic<juce::int64>, 8> suppressUntilMs {};

    public:
        juce::OwnedArray<KnobLayoutEntry> knobLayout;
        juce::OwnedArray<ButtonLayoutEntry> buttonLayout;

    private:
        juce::Value devicePort;

        JUCE_DECLARE_WEAK_REFERENCEABLE (PluginProcessor)
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginProcessor)
    };
} // namespace KSW
