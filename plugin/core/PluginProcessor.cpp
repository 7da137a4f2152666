#include "plugin/core/PluginProcessor.h"

#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/HttpPortSetting.h"
#include "plugin/editor/WrappedHLVEditor.h"
#include "platform/UserFolders.h"

namespace KSW
{
    namespace ids = StateIdentifiers;

    namespace
    {
        constexpr int deviceLinkTickMs = 500;
        constexpr int jobShutdownWaitMs = 10000;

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

        devicePort.referTo (state.getPropertyAsValue (ids::DEVICE_PORT, nullptr));
    }

    PluginProcessor::~PluginProcessor()
    {
        shuttingDown = true;

        stopTimer();
        cancelPendingUpdate();

        jobPool.removeAllJobs (true, jobShutdownWaitMs);

        valueTreeState.state.removeListener (this);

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
    // Audio thread: no locks, no allocation, no state tree. The only hand-off
    // is the asynchronous update on an edge of the host's bypass.
    void PluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
    {
        const juce::ScopedNoDenormals noDenormals;
        clearOutputsWithoutInput (buffer, getTotalNumInputChannels(), getTotalNumOutputChannels());

        if (hostBypassed.exchange (false))
            triggerAsyncUpdate();
    }

    void PluginProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
    {
        const juce::ScopedNoDenormals noDenormals;
        clearOutputsWithoutInput (buffer, getTotalNumInputChannels(), getTotalNumOutputChannels());

        if (! hostBypassed.exchange (true))
            triggerAsyncUpdate();
    }

    // Message thread. Edges that came faster than the message thread collapse
    // into one call with the latest state.
    void PluginProcessor::handleAsyncUpdate()
    {
        if (shuttingDown)
            return;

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
    void PluginProcessor::getStateInformation (juce::MemoryBlock& destData)
    {
        if (const auto xml = valueTreeState.copyState().createXml())
            copyXmlToBinary (*xml, destData);
    }

    void PluginProcessor::setStateInformation (const void* data, int sizeInBytes)
    {
        const auto xml = getXmlFromBinary (data, sizeInBytes);

        if (xml == nullptr || ! xml->hasTagName (valueTreeState.state.getType().toString()))
            return;

        const auto restoredSerial = xml->getStringAttribute ("SERIAL");

        {
            const std::lock_guard<std::mutex> lock (serialMutex);
            savedSerial = restoredSerial;
        }

        for (auto* element : xml->getChildIterator())
        {
            if (! element->hasTagName ("PARAM"))
                continue;

            const auto id = element->getStringAttribute ("id");

            if (id.isEmpty())
                continue;

            if (auto* parameter = valueTreeState.getParameter (id))
            {
                const auto value = static_cast<float> (element->getDoubleAttribute ("value"));
                const auto& range = valueTreeState.getParameterRange (id);
                parameter->setValueNotifyingHost (range.convertTo0to1 (range.snapToLegalValue (value)));
            }
        }

        if (restoredSerial.isNotEmpty())
            restorePending = true;

        stateReady = true;
    }

    //==============================================================================
    juce::String PluginProcessor::getSavedSerial()
    {
        const std::lock_guard<std::mutex> lock (serialMutex);
        return savedSerial;
    }

    void PluginProcessor::timerCallback()
    {
        if (shuttingDown)
            return;

        stateReady = true;
    }

    void PluginProcessor::parameterChanged (const juce::String&, float)
    {
    }

    void PluginProcessor::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&)
    {
    }

    // A preset load replaced the whole tree: the Values must follow the new root.
    void PluginProcessor::valueTreeRedirected (juce::ValueTree&)
    {
        rebindRootValues();
    }

    void PluginProcessor::rebindRootValues()
    {
        auto& state = valueTreeState.state;
        pluginInit.referTo (state.getPropertyAsValue (ids::PLUGIN_INIT, nullptr));
        devicePort.referTo (state.getPropertyAsValue (ids::DEVICE_PORT, nullptr));
    }

    //==============================================================================
    void PluginProcessor::applyBypassChange (bool bypassed)
    {
        if (! juce::MessageManager::existsAndIsCurrentThread())
        {
            juce::MessageManager::callAsync ([weakThis = juce::WeakReference<PluginProcessor> (this), bypassed]
            {
                if (auto* processor = weakThis.get(); processor != nullptr && ! processor->shuttingDown)
                    processor->applyBypassChange (bypassed);
            });
            return;
        }

        if (parked.exchange (bypassed) == bypassed)
            return;

        auto& state = valueTreeState.state;

        if (bypassed)
        {
            // Keep the unit we are releasing, so that ending the bypass takes it back.
            const auto boundSerial = state[ids::SERIAL].toString();

            {
                const std::lock_guard<std::mutex> lock (serialMutex);

                if (savedSerial.isEmpty() && boundSerial.isNotEmpty())
                    savedSerial = boundSerial;
            }

            setArbitrationReason ({});
            state.setProperty (ids::DEVICE_IP, juce::String(), nullptr);
            state.setProperty (ids::DEVICE_PORT, 0, nullptr);
            state.setProperty (ids::CONNECTION, false, nullptr);
            state.setProperty (ids::DEVICE_FINDER_SEARCHING, false, nullptr);
        }
        else
        {
            setArbitrationReason ({});
            kickReconnect();
        }
    }

    void PluginProcessor::setArbitrationReason (const juce::String& reason)
    {
        if (! juce::MessageManager::existsAndIsCurrentThread())
        {
            juce::MessageManager::callAsync ([weakThis = juce::WeakReference<PluginProcessor> (this), reason]
            {
                if (auto* processor = weakThis.get(); processor != nullptr && ! processor->shuttingDown)
                    processor->setArbitrationReason (reason);
            });
            return;
        }

        valueTreeState.state.setProperty (ids::ARBITRATION_REASON, reason, nullptr);
    }

    // Connection attempts arrive with the device link; until then a kick only
    // checks that an attempt would be allowed.
    void PluginProcessor::kickReconnect()
    {
    }
} // namespace KSW

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KSW::PluginProcessor();
}
