#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace HostProbe
{
    enum class PluginKind
    {
        vst3,
        vst2
    };

    juce::String kindName (PluginKind kind);

    // A stretch of consecutive audio callbacks of one kind.
    struct BlockRun
    {
        bool bypassed = false;
        int count = 0;
    };

    // The audio callbacks of one audio step, in order, with the block sizes
    // used in turn (the first block takes the first size, and so on, wrapping).
    struct BlockPlan
    {
        std::vector<BlockRun> runs;
        std::vector<int> blockSizes;

        int maxBlockSize() const;
        int totalBlocks() const;
    };

    struct Step
    {
        enum class Kind
        {
            info,
            params,
            layout,
            audio,
            setParam,
            getState,
            saveState,
            setState,
            setStateXml,
            editor,
            pump,
            await,
            reload,
            prepare,
            release,
            audioStart,
            audioStop,
            paramStorm,
            cycle,
            compareState,
            watchCheck
        };

        Kind kind = Kind::info;
        juce::String name;       // as written on the command line
        juce::String text;       // file, parameter selector or state property
        int first = 0;           // layout inputs, milliseconds, sample rate, count
        int second = 0;          // layout outputs, block size
        double value = 0.0;      // normalised parameter value
        juce::String expected;   // the property text await waits for
        BlockPlan plan;
    };

    struct Options
    {
        juce::File plugin;
        PluginKind kind = PluginKind::vst3;
        int timeoutMs = 60000;
        double sampleRate = 48000.0;
        std::vector<Step> steps;
    };

    struct ParsedCommandLine
    {
        std::optional<Options> options;
        bool helpRequested = false;
        juce::String error;
    };

    ParsedCommandLine parseCommandLine (const juce::StringArray& arguments);

    juce::String usageText();
} // namespace HostProbe
