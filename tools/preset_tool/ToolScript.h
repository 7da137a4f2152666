#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace PresetTool
{
    // One step of a run, with its arguments.
    struct Step
    {
        juce::String name;
        juce::StringArray arguments;
    };

    struct StepKind
    {
        const char* name;
        int numArguments;
        const char* arguments;
        const char* help;
    };

    // Every step the tool knows, in the order the help lists them.
    const std::vector<StepKind>& stepKinds();

    // The steps of a command line (without the program name), or nullopt
    // with `problem` set when a step is unknown or lacks arguments.
    std::optional<std::vector<Step>> parseSteps (const juce::StringArray& arguments, juce::String& problem);

    juce::String helpText();
} // namespace PresetTool
