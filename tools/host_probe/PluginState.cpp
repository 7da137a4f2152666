/*
 * Reads and writes a plug-in's state in two forms: the whole block its host wrapper saves, and the
 * plug-in's own block taken from it. For VST2, the own block is the bank chunk, read and written
 * through VSTPluginFormat. For VST3, it is the IComponent text inside the XML that JUCE's VST3
 * host stores, decoded from base64. The object keeps a reference to the plug-in and a kind fixed
 * at construction, so the plug-in must outlive it.
 */
#include "PluginState.h"

namespace HostProbe
{
    namespace
    {
        // JUCE's VST3 host keeps the component's and the controller's state
        // streams as base64 text under these element names.
        const char* const vst3StateTag = "VST3PluginState";
        const char* const vst3ComponentTag = "IComponent";
    } // namespace

    PluginState::PluginState (PluginKind kindToUse, juce::AudioPluginInstance& pluginToUse)
        : kind (kindToUse), plugin (pluginToUse)
    {
    }

    juce::MemoryBlock PluginState::saveHostBlock() const
    {
        juce::MemoryBlock block;
        // Whatever the hosting's getStateInformation writes, for either format.
        plugin.getStateInformation (block);
        return block;
    }

    void PluginState::restoreHostBlock (const juce::MemoryBlock& block)
    {
        plugin.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
    }

    std::optional<juce::MemoryBlock> PluginState::pluginBlock() const
    {
        juce::MemoryBlock block;

        if (kind == PluginKind::vst2)
        {
            // The bank chunk is what the VST2 host wraps into its saved state.
            if (! juce::VSTPluginFormat::getChunkData (&plugin, block, false))
                return std::nullopt;

            return block;
        }

        const auto hostBlock = saveHostBlock();
        // Parses the host block as JUCE's binary-wrapped XML. A block in any other form gives
        // null.
        const auto wrapper = juce::AudioProcessor::getXmlFromBinary (hostBlock.getData(), static_cast<int> (hostBlock.getSize()));

        // Any unexpected shape yields nothing rather than a partial block.
        if (wrapper == nullptr || ! wrapper->hasTagName (vst3StateTag))
            return std::nullopt;

        const auto* component = wrapper->getChildByName (vst3ComponentTag);

        // Fails when the element is missing or its text is not valid base64.
        if (component == nullptr || ! block.fromBase64Encoding (component->getAllSubText()))
            return std::nullopt;

        return block;
    }

    bool PluginState::deliverPluginBlock (const juce::MemoryBlock& block)
    {
        // For VST2 the result is setChunkData's own success flag.
        if (kind == PluginKind::vst2)
            return juce::VSTPluginFormat::setChunkData (&plugin, block.getData(), static_cast<int> (block.getSize()), false);

        // Rebuilds the same wrapper that pluginBlock unwraps, holding only the component element.
        juce::XmlElement wrapper (vst3StateTag);
        wrapper.createNewChildElement (vst3ComponentTag)->addTextElement (block.toBase64Encoding());

        juce::MemoryBlock hostBlock;
        juce::AudioProcessor::copyXmlToBinary (wrapper, hostBlock);
        restoreHostBlock (hostBlock);
        // VST3 always reports true, because setStateInformation gives no result to check.
        return true;
    }
} // namespace HostProbe
