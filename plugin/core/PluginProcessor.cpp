#include "plugin/core/PluginProcessor.h"

#include "plugin/core/AnnouncementListener.h"
#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/HttpPortSetting.h"
#include "plugin/core/DeviceStateIntake.h"
#include "plugin/core/IdentifyBlinker.h"
#include "plugin/core/UDPReceiver.h"
#include "modules/ksw_broadcast/Broadcast.h"
#include "modules/ksw_device_finder/DeviceFinder.h"
#include "modules/ksw_tcp_ip/TcpIp.h"
#include "plugin/editor/WrappedHLVEditor.h"
#include "platform/UserFolders.h"
#include "plugin/core/DeviceSettingsFile.h"
#include "plugin/presets/LegacyPresetImport.h"
#include "plugin/presets/PresetManager.h"
#include "plugin/core/SessionState.h"

#include <chrono>
#include <limits>

namespace KSW
{
    namespace ids = StateIdentifiers;

    namespace
    {
        constexpr int deviceLinkTickMs = 500;

        const juce::String pluginName { "HalvoraV2" };

        // Clears the output channels that have no input to copy; the inputs
        // pass through untouched.
        void clearOutputsWithoutInput (juce::AudioBuffer<float>& buffer, int numInputs, int numOutputs) noexcept
        {
            for (auto channel = numInputs; channel < numOutputs; ++channel)
                buffer.clear (channel, 0, buffer.getNumSamples());
        }
    } // namespace

    //==============================================================================
    PluginProcessor::PluginProcessor()
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
          valueTreeState (*this, nullptr, "HLV", createParameterLayout())
    {
        // Weak references are taken later from other threads (the audio
        // thread's bypass hand-off, pool jobs); the shared part behind them is
        // created here, once, before any of those threads can race to create it.
        masterReference.getSharedPointer (this);

        if (juce::MessageManager::existsAndIsCurrentThread())
            messageThreadId = juce::Thread::getCurrentThreadId();

        instanceRegistry->addEntry (this, [this] (const juce::String& unitAddress, int controlIndex, float value)
        {
            mirrorRemoteChange (unitAddress, controlIndex, value);
        });

        startTimer (deviceLinkTickMs);

        fillKnobLayout (knobLayout);
        fillButtonLayout (buttonLayout);

        setUpDeviceModules();

        auto& state = valueTreeState.state;
        state.setProperty (ids::BRIGHTNESS_SCREEN_LED, 0.5, nullptr);
        state.setProperty (ids::DEVICE_NAME, deviceName, nullptr);
        state.setProperty (ids::DEVICE_FINDER_SEARCHING, true, nullptr);
        state.setProperty (ids::DEVICE_IP, juce::String(), nullptr);
        state.setProperty (ids::DEVICE_PORT, 0, nullptr);
        state.setProperty (ids::CONNECTION, false, nullptr);

        state.addListener (this);

        presetManager = std::make_unique<Service::PresetManager> (valueTreeState, "Korvane Signalwerk", "Halvora");
        presetManager->migrate = importLegacyPreset;

        devicePort.referTo (state.getPropertyAsValue (ids::DEVICE_PORT, nullptr));

        // The properties were written before the processor listened to the tree.
        copyOutboundProperties();
    }

    PluginProcessor::~PluginProcessor()
    {
        shuttingDown = true;

        // From here on the audio hand-off's relay never reaches this instance.
        audioHandOff.detach();

        // From here on no other instance reaches this one.
        instanceRegistry->removeEntry (this);

        stopTimer();
        cancelPendingUpdate();

        // A sweep waiting on the job pool returns at once.
        if (broadcast != nullptr)
            broadcast->abortRequested = true;

        // So do identity requests and probes still waiting on a unit.
        if (tcpIp != nullptr)
            tcpIp->abortRequests();

        stopDeviceLinkJobs();

        udpReceiver.reset();

        valueTreeState.state.removeListener (this);

        tcpIp.reset();
        broadcast.reset();
        deviceFinder.reset();

        // Pending messages and jobs hold weak references: from here on they find nothing.
        masterReference.clear();
    }

    void PluginProcessor::setUpDeviceModules()
    {
        for (int i = 0; i < getParameters().size(); ++i)
        {
            const auto id = juce::String (i);

            if (valueTreeState.getParameter (id) != nullptr)
                valueTreeState.addParameterListener (id, this);
        }

        auto& state = valueTreeState.state;
        state.setProperty (ids::DEVICE_NAME, deviceName, nullptr);
        state.setProperty (ids::PLUGIN_INIT, true, nullptr);
        state.setProperty (ids::MOUSE_DRAG, false, nullptr);

        // Only the path is recorded; the folder is created when the device
        // settings are first written.
        const auto roaming = Platform::userFolders().roamingAppData;
        const auto deviceSettingsFolder = roaming.getFullPathName()
                                          + juce::File::getSeparatorString() + "Korvane"
                                          + juce::File::getSeparatorString() + state[ids::DEVICE_NAME].toString();
        state.setProperty (ids::APPDATA_PATH, deviceSettingsFolder, nullptr);

        pluginInit.referTo (state.getPropertyAsValue (ids::PLUGIN_INIT, nullptr));
        pluginInit = true;

        state.setProperty (ids::HTTP_PORT, httpPortFromEnvironment(), nullptr);

        broadcast = std::make_unique<Broadcast> (state[ids::DEVICE_NAME].toString(), state);

        // Reads HTTP_PORT once, so it comes after the port is set.
        tcpIp = std::make_unique<TcpIp> (state[ids::DEVICE_NAME].toString(), state);
        deviceFinder = std::make_unique<DeviceFinder> (tcpIp.get(), broadcast.get(), state);

        udpReceiver = std::make_unique<UDPReceiver> (valueTreeState);
    }

    juce::AudioProcessorValueTreeState::ParameterLayout PluginProcessor::createParameterLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;

        const juce::NormalisableRange<float> levelRange { 0.0f, 255.0f, 0.01f };

        struct Level { const char* id; const char* name; };
        static constexpr Level levels[] = {
            { "2", "Pre-Delay" }, { "4", "Density" }, { "6", "Mix" },
            { "1", "Input" },     { "3", "Size" },    { "5", "Decay" },
            { "7", "Brightness" },
        };

        for (const auto& level : levels)
            layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { level.id, 1 }, level.name, levelRange, 0.0f));

        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "0", 1 }, "Bypass", false));

        // Only selects the editor's look: never sent to the unit, never automated.
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "hlv_style_green", 1 },
                                                                "Device Style (Green)",
                                                                true,
                                                                juce::AudioParameterBoolAttributes().withAutomatable (false)));
        return layout;
    }

    //==============================================================================
    const juce::String PluginProcessor::getName() const { return pluginName; }
    void PluginProcessor::prepareToPlay (double, int) {}
    void PluginProcessor::releaseResources() {}
    double PluginProcessor::getTailLengthSeconds() const { return 0.0; }
    bool PluginProcessor::acceptsMidi() const { return false; }
    bool PluginProcessor::producesMidi() const { return false; }
    bool PluginProcessor::hasEditor() const { return true; }
    int PluginProcessor::getNumPrograms() { return 1; }
    int PluginProcessor::getCurrentProgram() { return 0; }
    void PluginProcessor::setCurrentProgram (int) {}
    const juce::String PluginProcessor::getProgramName (int) { return pluginName; }
    void PluginProcessor::changeProgramName (int, const juce::String&) {}

    //==============================================================================
    // Audio thread: no locks, no allocation, no state tree. An edge of the
    // host's bypass only goes into the audio hand-off.
    void PluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
    {
        const juce::ScopedNoDenormals noDenormals;
        noteAudioThread();
        clearOutputsWithoutInput (buffer, getTotalNumInputChannels(), getTotalNumOutputChannels());

        if (hostBypassed.exchange (false))
            audioHandOff.noteBypassEdge();
    }

    void PluginProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
    {
        const juce::ScopedNoDenormals noDenormals;
        noteAudioThread();
        clearOutputsWithoutInput (buffer, getTotalNumInputChannels(), getTotalNumOutputChannels());

        if (! hostBypassed.exchange (true))
            audioHandOff.noteBypassEdge();
    }

    // A host keeps its audio thread, so the automation it delivers inside the
    // callback finds the thread noted by an earlier callback. The first
    // automation on a new audio thread (before its first callback returned)
    // takes the path of other threads: correct, only not free of locks.
    // A thread id rather than a thread-local flag: a module's thread-local
    // storage is allocated on a thread's first touch, on the heap. A callback
    // run on the message thread marks nothing, so that the message thread's
    // own changes keep their path.
    void PluginProcessor::noteAudioThread() noexcept
    {
        const auto self = juce::Thread::getCurrentThreadId();

        if (self != messageThreadId.load (std::memory_order_relaxed))
            audioThreadId.store (self, std::memory_order_relaxed);
    }

    bool PluginProcessor::isOnAudioThread() const noexcept
    {
        const auto self = juce::Thread::getCurrentThreadId();
        return self == audioThreadId.load (std::memory_order_relaxed)
            && self != messageThreadId.load (std::memory_order_relaxed);
    }

    // Message thread, asked by the audio hand-off's relay. Edges that came
    // faster than the message thread collapse into one call with the latest
    // state; the changes of a control into its latest value. The changes
    // came first: the host made them before the edge that follows them.
    void PluginProcessor::handleAsyncUpdate()
    {
        if (shuttingDown)
            return;

        messageThreadId = juce::Thread::getCurrentThreadId();
        audioHandOff.beginDrain();

        audioHandOff.takeControls ([this] (int index, float value) { sendAudioThreadChange (index, value); });

        if (audioHandOff.takeBypassEdge())
            applyBypassChange (hostBypassed.load());
    }

    //==============================================================================
    juce::AudioProcessorEditor* PluginProcessor::createEditor()
    {
        if (! editorCreated.exchange (true))
            kickReconnect();

        return new WrappedHLVEditor (*this);
    }

    //==============================================================================
    namespace
    {
        // The processor whose restored values the calling thread is setting.
        // Those values reach a unit only through the restore push, for the
        // saved unit, never as changes of their own.
        thread_local const PluginProcessor* restoringParametersOf = nullptr;

        class ScopedRestoredParameterWrites
        {
        public:
            explicit ScopedRestoredParameterWrites (const PluginProcessor* processor)
                : previous (restoringParametersOf)
            {
                restoringParametersOf = processor;
            }

            ~ScopedRestoredParameterWrites() { restoringParametersOf = previous; }

        private:
            const PluginProcessor* previous;

            JUCE_DECLARE_NON_COPYABLE (ScopedRestoredParameterWrites)
        };
    } // namespace

    // Host's thread. One copy, taken under the parameter state's lock, feeds
    // both the block and the device settings file: the live tree belongs to
    // the message thread.
    void PluginProcessor::getStateInformation (juce::MemoryBlock& destData)
    {
        // The message thread writes the tree without the parameter state's
        // lock; a host asking from another thread (on Linux every host does:
        // JUCE runs its own message thread) copies it while that thread is held.
        const auto stateCopy = [this]
        {
            if (juce::MessageManager::existsAndIsCurrentThread())
                return valueTreeState.copyState();

            const juce::MessageManagerLock messageThreadHeld;
            return valueTreeState.copyState();
        }();

        if (const auto xml = stateCopy.createXml())
            copyXmlToBinary (*xml, destData);

        saveDeviceSettings (stateCopy);
    }

    void PluginProcessor::saveDeviceSettings (const juce::ValueTree& stateCopy)
    {
        // Nothing to report: the file is a courtesy copy nobody reads back.
        Persistence::writeDeviceSettings (stateCopy);
    }

    // Host's thread. Only the parameter values and the saved unit's serial
    // are taken. The state tree is only ever written on the message thread:
    // the restore's writes (the probe's answer, the values, the saved unit)
    // happen there in that order, at once when the host calls from there and
    // no unit is bound, otherwise handed over. The values themselves are set
    // at once on any thread as well, so that the host reads them back.
    void PluginProcessor::setStateInformation (const void* data, int sizeInBytes)
    {
        auto restored = Persistence::readSessionState (data, sizeInBytes > 0 ? static_cast<size_t> (sizeInBytes) : 0u,
                                                       deviceName);

        if (! restored.has_value())
            return;

        {
            const std::lock_guard<std::mutex> lock (serialMutex);
            savedSerial = restored->serial;
        }

        const auto generation = ++restoreGeneration;

        if (boundUnitAddress().isNotEmpty())
        {
            setRestoredParameters (*restored);
            probeBoundUnitThenRestore (std::make_shared<const Persistence::RestoredSession> (std::move (*restored)), generation);
            return;
        }

        // No unit bound: nothing to probe, nothing to wait for.
        if (juce::MessageManager::existsAndIsCurrentThread())
        {
            applyRestore (*restored, false, generation);
            return;
        }

        setRestoredParameters (*restored);

        juce::MessageManager::callAsync ([weakThis = juce::WeakReference<PluginProcessor> (this),
                                          serialRestored = restored->serial.isNotEmpty()]
        {
            if (auto* processor = weakThis.get(); processor != nullptr && ! processor->shuttingDown)
                processor->finishRestore (serialRestored);
        });
    }

    // DEVICE_IP as the calling thread may read it: the tree on the message
    // thread, elsewhere the copy kept for other threads.
    juce::String PluginProcessor::boundUnitAddress()
    {
        if (juce::MessageManager::existsAndIsCurrentThread())
            return valueTreeState.state[ids::DEVICE_IP].toString();

        const juce::SpinLock::ScopedLockType sl (outboundCopyLock);
        return outboundCopy.unitAddress;
    }

    void PluginProcessor::setRestoredParameters (const Persistence::RestoredSession& restored)
    {
        const ScopedRestoredParameterWrites restoring (this);
        constexpr auto floatMax = static_cast<double> (std::numeric_limits<float>::max());

        for (const auto& saved : restored.values)
        {
            auto* parameter = valueTreeState.getParameter (saved.id);

            if (parameter == nullptr)
                continue;

            // Narrowing beyond the float range is undefined; the range clamps anyway.
            const auto value = static_cast<float> (juce::jlimit (-floatMax, floatMax, saved.value));
            const auto range = valueTreeState.getParameterRange (saved.id);
            parameter->setValueNotifyingHost (range.convertTo0to1 (range.snapToLegalValue (value)));
        }
    }

    // Whether the bound unit is still the one this instance expects: a TCP
    // probe of DEVICE_IP and, unless no socket could be made, its identity
    // page. On the job pool, never on the host's thread (the probe alone may
    // take 5 s); the answer is applied on the message thread, in order with
    // the restore's other writes.
    void PluginProcessor::probeBoundUnitThenRestore (std::shared_ptr<const Persistence::RestoredSession> restored,
                                                      juce::uint64 generation)
    {
        jobPool.addJob ([this, weakThis = juce::WeakReference<PluginProcessor> (this), restored, generation]
        {
            if (shuttingDown)
                return;

            bool unitConfirmed = false;

            if (tcpIp != nullptr && deviceFinder != nullptr && tcpIp->isReachable ({}) != TcpIp::noSocket)
                unitConfirmed = deviceFinder->CheckRightDevice() == 1;

            juce::MessageManager::callAsync ([weakThis, restored, unitConfirmed, generation]
            {
                if (auto* processor = weakThis.get(); processor != nullptr && ! processor->shuttingDown)
                    processor->applyRestore (*restored, unitConfirmed, generation);
            });
        });
    }

    // Message thread.
    void PluginProcessor::applyRestore (const Persistence::RestoredSession& restored, bool unitConfirmed,
                                        juce::uint64 generation)
    {
        // A later restore has taken this one's place.
        if (generation != restoreGeneration.load())
            return;

        // The confirmed unit's own values win, unless a saved unit follows;
        // the restored values are set after its state was taken.
        if (unitConfirmed)
            pluginInit = true;

        setRestoredParameters (restored);
        finishRestore (restored.serial.isNotEmpty());
    }

    // Message thread. A saved unit gets the restored values once it is bound.
    void PluginProcessor::finishRestore (bool serialRestored)
    {
        if (serialRestored)
        {
            pluginInit = false;
            restorePending = true;
        }

        stateReady = true;
    }

    //==============================================================================
    juce::String PluginProcessor::getSavedSerial()
    {
        const std::lock_guard<std::mutex> lock (serialMutex);
        return savedSerial;
    }

    void PluginProcessor::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
    {
        if (tree == valueTreeState.state)
            copyOutboundProperty (tree, property);

        // The end of a sweep, a new address, a change of the stream.
        reactToDeviceLink (tree, property);

        // The unit's state: each part is taken in when it changes.
        if (property == ids::UDP_JSON_DATA_KNOBS)
            handleDeviceJson (tree[ids::UDP_JSON_DATA_KNOBS].toString(), tree[ids::DEVICE_IP].toString());

        if (property == ids::UDP_JSON_DATA_COMP)
            handleDeviceJson (tree[ids::UDP_JSON_DATA_COMP].toString(), tree[ids::DEVICE_IP].toString());

        // Taking the unit's values again: the last state already received
        // applies at once. A state restore sets the flag on the host's thread;
        // the tree is then read on the message thread, never here.
        if (property == ids::PLUGIN_INIT)
        {
            if (! juce::MessageManager::existsAndIsCurrentThread())
            {
                juce::MessageManager::callAsync ([weakThis = juce::WeakReference<PluginProcessor> (this)]
                {
                    if (auto* processor = weakThis.get(); processor != nullptr && ! processor->shuttingDown)
                    {
                        const auto& root = processor->valueTreeState.state;

                        if (static_cast<bool> (root[ids::PLUGIN_INIT]))
                            processor->handleDeviceJson (root[ids::UDP_JSON_DATA_KNOBS].toString(), root[ids::DEVICE_IP].toString());
                    }
                });
            }
            else if (static_cast<bool> (tree[ids::PLUGIN_INIT]))
            {
                handleDeviceJson (tree[ids::UDP_JSON_DATA_KNOBS].toString(), tree[ids::DEVICE_IP].toString());
            }
        }
    }

    // A preset load replaced the whole tree: the Values must follow the new root.
    void PluginProcessor::valueTreeRedirected (juce::ValueTree&)
    {
        rebindRootValues();
        copyOutboundProperties();
    }

    void PluginProcessor::rebindRootValues()
    {
        auto& state = valueTreeState.state;
        pluginInit.referTo (state.getPropertyAsValue (ids::PLUGIN_INIT, nullptr));
        devicePort.referTo (state.getPropertyAsValue (ids::DEVICE_PORT, nullptr));
    }

    //==============================================================================
    DeviceList PluginProcessor::collectDeviceAnnouncements (juce::uint32 windowMs)
    {
        if (deviceFinder == nullptr || shuttingDown)
            return {};

        return AnnouncementListener (*deviceFinder, &shuttingDown).collect (windowMs);
    }

    //==============================================================================
    namespace
    {
        constexpr int numUnitControls = 8;
        constexpr int brightnessControl = 7;

        // The PARAM child of the control with this number, or an invalid tree.
        juce::ValueTree findParamChild (const juce::ValueTree& root, int index)
        {
            static const juce::Identifier paramType ("PARAM");
            static const juce::Identifier idProperty ("id");
            const auto id = juce::String (index);

            for (const auto& child : root)
                if (child.hasType (paramType) && child[idProperty].toString() == id)
                    return child;

            return {};
        }

        // The control's override flag lives in a MANUAL_OVERRIDE child of its PARAM child.
        void storeOverrideFlag (juce::ValueTree& paramChild, bool hardwareOverride)
        {
            auto flag = paramChild.getChildWithName (ids::MANUAL_OVERRIDE);

            if (flag.isValid())
            {
                flag.setProperty (ids::MANUAL_OVERRIDE, hardwareOverride, nullptr);
                return;
            }

            juce::ValueTree created (ids::MANUAL_OVERRIDE);
            created.setProperty (ids::MANUAL_OVERRIDE, hardwareOverride, nullptr);
            paramChild.appendChild (created, nullptr);
        }
    } // namespace

    void PluginProcessor::handleDeviceJson (const juce::String& json, const juce::String& unitAddress)
    {
        if (json.isEmpty() || shuttingDown)
            return;

        if (! juce::MessageManager::existsAndIsCurrentThread())
        {
            juce::MessageManager::callAsync ([weakThis = juce::WeakReference<PluginProcessor> (this), json, unitAddress]
            {
                if (auto* processor = weakThis.get(); processor != nullptr && ! processor->shuttingDown)
                    processor->handleDeviceJson (json, unitAddress);
            });
            return;
        }

        auto& root = valueTreeState.state;

        // The unit was switched meanwhile: its state is no longer ours.
        if (unitAddress != root[ids::DEVICE_IP].toString())
            return;

        const auto reading = DeviceStateIntake::readDeviceState (json);

        if (reading.isRefused())
            return;

        for (size_t element = 0; element < reading.knobs.size(); ++element)
        {
            const auto index = static_cast<int> (element);
            const auto& knob = reading.knobs[element];
            auto paramChild = findParamChild (root, index);

            if (! paramChild.isValid())
                continue;

            // Decided by this state's own flag, never by the stored one.
            if (knob.hardwareOverride || static_cast<bool> (pluginInit.getValue()))
            {
                // The change we are about to make must not travel back to the unit.
                if (index < numUnitControls)
                    armEchoGuard (index);

                applyDeviceKnob (index, knob.value);
            }

            storeOverrideFlag (paramChild, knob.hardwareOverride);
        }

        // A flawed element leaves the unit's state unread from there on:
        // neither the end of the first state nor "comp" is taken from it.
        if (reading.flaw != DeviceStateIntake::Flaw::none)
            return;

        if (reading.knobsReadToEnd)
            root.setProperty (ids::PLUGIN_INIT, false, nullptr);

        if (reading.comp.has_value())
            root.setProperty (ids::COMP, *reading.comp, nullptr);
    }

    void PluginProcessor::applyDeviceKnob (int index, float value)
    {
        if (index == 0)
        {
            if (auto* bypass = valueTreeState.getParameter ("0"))
            {
                // The unit's switch is 0 or 1; anything else is held to that range.
                bypass->beginChangeGesture();
                bypass->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, value));
                bypass->endChangeGesture();
            }
        }
        else if (index >= 1 && index < brightnessControl)
        {
            setParameterFromDevice (index, value);
        }
        else if (index == brightnessControl)
        {
            // The unit's own screen brightness; parameter "7" keeps its value.
            auto& root = valueTreeState.state;

            if (! juce::approximatelyEqual (static_cast<float> (root[ids::BRIGHTNESS_SCREEN_LED]), value))
                root.setProperty (ids::BRIGHTNESS_SCREEN_LED, static_cast<double> (value), nullptr);
        }
    }

    void PluginProcessor::setParameterFromDevice (int index, float value)
    {
        if (auto* parameter = valueTreeState.getParameter (juce::String (index)))
        {
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
            parameter->endChangeGesture();
        }
    }

    //==============================================================================
    // Outbound control changes, mirroring between instances, identify blink.
    namespace
    {
        const juce::String styleSwitchId { "hlv_style_green" };
        constexpr int numSentControls = 8;

        // Milliseconds on a 64-bit monotonic clock. Unlike the 32-bit
        // millisecond counter it never wraps, so a guard armed just before a
        // wrap cannot hold a control's changes back for weeks.
        juce::int64 monotonicMs() noexcept
        {
            using namespace std::chrono;
            return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
        }

        int httpPortOf (const juce::ValueTree& root)
        {
            return static_cast<int> (root.getProperty (ids::HTTP_PORT, defaultHttpPort));
        }
    } // namespace

    // Any thread. A change the processor made itself within the guard
    // window, every change while the instance still takes its values from
    // the unit, and a state restore's own values go nowhere. Off the message thread the tree is not
    // read (the message thread may be writing it) and nothing is mirrored,
    // so that other instances' parameters are only ever set there.
    void PluginProcessor::parameterChanged (const juce::String& parameterID, float newValue)
    {
        if (restoringParametersOf == this)
            return;

        if (parameterID == styleSwitchId)
            return;

        const auto index = parameterID.getIntValue();

        if (isEchoGuarded (index))
            return;

        // The host's audio thread (a VST3 host delivers its automation inside
        // the audio callback): only atomics here, the message thread sends it.
        if (isOnAudioThread() && audioHandOff.storeControl (index, newValue))
            return;

        const bool onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
        OutboundTarget target;

        if (onMessageThread)
        {
            const auto& root = valueTreeState.state;
            target = { root[ids::DEVICE_IP].toString(), httpPortOf (root), static_cast<bool> (pluginInit.getValue()) };
        }
        else
        {
            const juce::SpinLock::ScopedLockType sl (outboundCopyLock);
            target = outboundCopy;
        }

        if (target.takingUnitValues)
            return;

        knobSender.queue (parameterID, newValue, target.unitAddress, target.httpPort);

        if (onMessageThread)
            instanceRegistry->broadcastParameterChange (this, target.unitAddress, index, newValue);
    }

    // Message thread: the latest value the host's audio thread gave the
    // control, taken as any change off the message thread is (to the unit
    // only, never mirrored), with the tree as the message thread has it now.
    void PluginProcessor::sendAudioThreadChange (int index, float value)
    {
        const auto& root = valueTreeState.state;

        if (static_cast<bool> (pluginInit.getValue()))
            return;

        knobSender.queue (juce::String (index), value, root[ids::DEVICE_IP].toString(), httpPortOf (root));
    }

    void PluginProcessor::armEchoGuard (int index)
    {
        if (index < 0 || index >= numSentControls)
            return;

        suppressUntilMs[(size_t) index] = monotonicMs() + echoGuardWindowMs;
    }

    bool PluginProcessor::isEchoGuarded (int index) const noexcept
    {
        return index >= 0 && index < numSentControls && monotonicMs() < suppressUntilMs[(size_t) index].load();
    }

    void PluginProcessor::copyOutboundProperty (const juce::ValueTree& root, const juce::Identifier& property)
    {
        if (property == ids::DEVICE_IP)
        {
            const auto unitAddress = root[ids::DEVICE_IP].toString();
            const juce::SpinLock::ScopedLockType sl (outboundCopyLock);
            outboundCopy.unitAddress = unitAddress;
        }
        else if (property == ids::HTTP_PORT)
        {
            const auto port = httpPortOf (root);
            const juce::SpinLock::ScopedLockType sl (outboundCopyLock);
            outboundCopy.httpPort = port;
        }
        else if (property == ids::PLUGIN_INIT)
        {
            const auto takingUnitValues = static_cast<bool> (root[ids::PLUGIN_INIT]);
            const juce::SpinLock::ScopedLockType sl (outboundCopyLock);
            outboundCopy.takingUnitValues = takingUnitValues;
        }
    }

    void PluginProcessor::copyOutboundProperties()
    {
        for (const auto& property : { ids::DEVICE_IP, ids::HTTP_PORT, ids::PLUGIN_INIT })
            copyOutboundProperty (valueTreeState.state, property);
    }

    // Message thread (the registry broadcasts only there).
    void PluginProcessor::mirrorRemoteChange (const juce::String& unitAddress, int controlIndex, float value)
    {
        if (unitAddress.isEmpty() || unitAddress != valueTreeState.state[ids::DEVICE_IP].toString())
            return;

        // A restored project's values are still waiting for their push to
        // the unit: another instance's change would take their place and be
        // pushed instead, and the project's values would be lost.
        if (isRestorePending())
            return;

        auto* parameter = valueTreeState.getParameter (juce::String (controlIndex));

        if (parameter == nullptr)
            return;

        // The sending instance has already queued this value for the unit.
        armEchoGuard (controlIndex);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    void PluginProcessor::startIdentifyBlink()
    {
        const auto unitAddress = valueTreeState.state[ids::DEVICE_IP].toString();

        if (shuttingDown || unitAddress.isEmpty())
            return;

        const auto* bypass = valueTreeState.getRawParameterValue ("0");
        const auto restoreValue = bypass != nullptr ? bypass->load() : 0.0f;

        // A blink still running at a unit this instance has left ends there,
        // restore value included, before the new one replaces it.
        if (identifyBlinker != nullptr)
            identifyBlinker->endUnlessBoundTo (unitAddress);

        identifyBlinker = std::make_unique<IdentifyBlinker> (juce::WeakReference<PluginProcessor> (this), restoreValue, unitAddress);
    }

    // The blink's own unit only: a Bypass value for it never travels with
    // the common batch to another unit. The Bypass parameter stays as it is.
    void PluginProcessor::sendBypassKnob (float value, const juce::String& unitAddress)
    {
        knobSender.queueForUnit ("0", value, unitAddress, httpPortOf (valueTreeState.state));
    }
} // namespace KSW

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KSW::PluginProcessor();
}
