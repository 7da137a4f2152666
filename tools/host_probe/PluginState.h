#pragma once

#include "ProbeScript.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace HostProbe
{
    // The two views of a plug-in's saved state: the block a host keeps in its
    // session (the format's own wrapping), and the plug-in's own block inside
    // it, which a JUCE plug-in writes with copyXmlToBinary.
    class PluginState
    {
    public:
        PluginState (PluginKind kind, juce::AudioPluginInstance& plugin);

        juce::MemoryBlock saveHostBlock() const;
        void restoreHostBlock (const juce::MemoryBlock& block);

        // The plug-in's own block, unwrapped from what the format carries.
        std::optional<juce::MemoryBlock> pluginBlock() const;

        // Hands the plug-in its own block through the format, as a host
        // restoring a session would.
        bool deliverPluginBlock (const juce::MemoryBlock& block);

    private:
        PluginKind kind;
        juce::AudioPluginInstance& plugin;
    };
} // namespace HostProbe
