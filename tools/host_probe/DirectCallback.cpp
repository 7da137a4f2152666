/*
 * Builds a DirectCallback that hands each block straight to a hosted plug-in's own VST2 or VST3
 * processing entry point instead of JUCE's processBlock. create asks the instance's extensions for
 * the format object behind it. For VST3 it queries the audio processor interface and wraps it with
 * the bus layout worked out in advance; otherwise it wraps the VST2 effect's processReplacing.
 * Both wrappers process the JUCE buffer in place, passing the same channel pointers as input and
 * output. create returns an empty pointer when the needed entry point cannot be found.
 */
#include "DirectCallback.h"

// The VST2 declarations in a namespace of their own, as JUCE's hosting
// includes them.
namespace Vst2
{
#include <pluginterfaces/vst2.x/aeffect.h>
}

// Brings in only the VST3 interface declarations from JUCE's header, which this file needs for
// IComponent, IAudioProcessor and ProcessData.
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#undef JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY

#include <vector>

namespace HostProbe
{
    namespace
    {
        // The formats take the channel list as non-const; neither writes to the list itself.
        float** writableChannels (juce::AudioBuffer<float>& buffer) noexcept
        {
            // Removes only the const of the pointer array; the channel data was already writable.
            return const_cast<float**> (buffer.getArrayOfWritePointers());
        }

        // The format's own object behind a hosted instance.
        class EntryPoints final : public juce::ExtensionsVisitor
        {
        public:
            // The visitor fills in the object for whichever format the instance has, and the other
            // pointer stays null.
            void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
            void visitVSTClient (const VSTClient& client) override   { effect = reinterpret_cast<Vst2::AEffect*> (client.getAEffectPtr()); }

            Steinberg::Vst::IComponent* component = nullptr;
            Vst2::AEffect* effect = nullptr;
        };

        class Vst2Callback final : public DirectCallback
        {
        public:
            // Holds a reference only, so the effect must outlive this callback.
            explicit Vst2Callback (Vst2::AEffect& effectToCall) : effect (effectToCall) {}

            void process (juce::AudioBuffer<float>& buffer) override
            {
                auto** channels = writableChannels (buffer);
                // The same channel array is passed as inputs and outputs, so the effect works in
                // place on the buffer's channels for its full length.
                effect.processReplacing (&effect, channels, channels, buffer.getNumSamples());
            }

        private:
            Vst2::AEffect& effect;
        };

        class Vst3Callback final : public DirectCallback
        {
        public:
            // Each bus gets a first-channel offset into the one buffer. For example, input buses
            // of 2 and 1 channels start at channels 0 and 2.
            Vst3Callback (Steinberg::Vst::IAudioProcessor& processorToCall, juce::AudioPluginInstance& plugin)
                : processor (processorToCall)
            {
                // Every bus of the plug-in gets its channels of the one
                // buffer, inputs and outputs alike, so that the block is
                // processed in place; made here, not on the audio thread.
                for (const auto isInput : { true, false })
                {
                    auto& buses = isInput ? inputs : outputs;
                    auto& firstChannels = isInput ? inputFirstChannels : outputFirstChannels;
                    int first = 0;

                    for (int i = 0; i < plugin.getBusCount (isInput); ++i)
                    {
                        Steinberg::Vst::AudioBusBuffers bus {};
                        // Channel counts come from JUCE's bus layout at construction time and are
                        // not updated later.
                        bus.numChannels = plugin.getChannelCountOfBus (isInput, i);
                        buses.push_back (bus);
                        firstChannels.push_back (first);
                        first += bus.numChannels;
                    }
                }

                // The callback keeps its own reference, so the processor stays alive as long as
                // the callback does; the destructor releases it.
                processor.addRef();
            }

            ~Vst3Callback() override
            {
                processor.release();
            }

            void process (juce::AudioBuffer<float>& buffer) override
            {
                auto** channels = writableChannels (buffer);

                // Pointers are set again for every block from the buffer passed in, so they always
                // match its current channel array.
                for (size_t i = 0; i < inputs.size(); ++i)
                    inputs[i].channelBuffers32 = channels + inputFirstChannels[i];

                for (size_t i = 0; i < outputs.size(); ++i)
                    outputs[i].channelBuffers32 = channels + outputFirstChannels[i];

                // Only the fields below are set: real-time mode, 32-bit samples, the block length
                // and the buses.
                Steinberg::Vst::ProcessData data;
                data.processMode = Steinberg::Vst::kRealtime;
                data.symbolicSampleSize = Steinberg::Vst::kSample32;
                data.numSamples = buffer.getNumSamples();
                data.numInputs = static_cast<Steinberg::int32> (inputs.size());
                data.numOutputs = static_cast<Steinberg::int32> (outputs.size());
                // A plug-in without buses on one side gets a null array with a count of zero.
                data.inputs = inputs.empty() ? nullptr : inputs.data();
                data.outputs = outputs.empty() ? nullptr : outputs.data();
                processor.process (data);
            }

        private:
            Steinberg::Vst::IAudioProcessor& processor;
            std::vector<Steinberg::Vst::AudioBusBuffers> inputs, outputs;
            std::vector<int> inputFirstChannels, outputFirstChannels;
        };

        // Returns empty when there is no component, or when the component does not give an audio
        // processor interface.
        std::unique_ptr<DirectCallback> createVst3 (Steinberg::Vst::IComponent* component, juce::AudioPluginInstance& plugin)
        {
            Steinberg::Vst::IAudioProcessor* processor = nullptr;

            if (component == nullptr
                || component->queryInterface (Steinberg::Vst::IAudioProcessor_iid, reinterpret_cast<void**> (&processor)) != Steinberg::kResultOk
                || processor == nullptr)
                return {};

            auto callback = std::make_unique<Vst3Callback> (*processor, plugin);
            // queryInterface added a reference to the processor; it is dropped here because the
            // callback took its own in its constructor.
            processor->release();   // the query's reference; the callback holds its own
            return callback;
        }
    } // namespace

    // Any kind other than vst3 takes the VST2 path.
    std::unique_ptr<DirectCallback> DirectCallback::create (PluginKind kind, juce::AudioPluginInstance& plugin)
    {
        EntryPoints found;
        plugin.getExtensions (found);

        if (kind == PluginKind::vst3)
            return createVst3 (found.component, plugin);

        // An instance without an AEffect, or an effect without processReplacing, gets no direct
        // callback.
        if (found.effect == nullptr || found.effect->processReplacing == nullptr)
            return {};

        return std::make_unique<Vst2Callback> (*found.effect);
    }
} // namespace HostProbe
