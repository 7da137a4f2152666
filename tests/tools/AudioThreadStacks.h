#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace ToolTests
{
    // A call stack the host probe saw inside the plug-in's audio callbacks
    // (a heap allocation, deallocation or mutex lock outside the probe's own
    // code), its frames in the plug-in binary resolved to functions and
    // source lines.
    struct AudioThreadStack
    {
        std::string kind;                  // "allocation", "deallocation" or "lock"
        juce::int64 count = 0;             // how often the stack was seen
        std::vector<std::string> frames;   // innermost first
        bool reachesProductCode = false;   // a frame's source lies in this repository
        bool resolved = true;              // every frame in the plug-in binary has a source line
    };

    // Resolves the stacks of the probe's audio records with addr2line and
    // the plug-in binary's debug information.
    class AudioThreadStacks
    {
    public:
        // `pluginArtefact` is the built VST3 bundle or VST2 library.
        explicit AudioThreadStacks (const juce::File& pluginArtefact);

        // Why stacks cannot be resolved here, or empty.
        std::string problem() const;

        // Every stack of the given audio records (those with
        // "allocationStacks", "deallocationStacks" and "lockStacks").
        std::vector<AudioThreadStack> resolve (const std::vector<juce::var>& audioRecords) const;

    private:
        juce::File binary;
        std::string addr2line;
    };

    // The stacks that pass through our own code.
    std::vector<AudioThreadStack> productStacks (const std::vector<AudioThreadStack>& stacks);

    // For failure messages: one stack per paragraph.
    std::string describeStacks (const std::vector<AudioThreadStack>& stacks);
} // namespace ToolTests
