#pragma once

#include "tests/tools/ChildProcessRun.h"

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ToolTests
{
    // One run of the host probe: its records (one JSON object per line,
    // each with a "step" member) and how the process ended.
    struct ProbeRun
    {
        ChildOutcome child;
        std::vector<juce::var> records;

        // Records of one step, in the order they were printed.
        std::vector<juce::var> recordsOf (const juce::String& step) const;

        // True when the probe ran every step and ended on its own.
        bool endedOk() const;

        // Exit, errors and output, for failure messages.
        std::string describe() const;
    };

    struct ProbeRunOptions
    {
        bool needsDisplay = false;
        // Extra environment for the probe; a value of nullopt removes the name.
        std::map<std::string, std::optional<std::string>> environment;
    };

    // Runs the built host probe on a built plug-in. The probe's HOME and XDG
    // folders point into a fresh temporary folder owned by this object, so
    // nothing reaches the real user's folders and every runner starts clean.
    class HostProbeRunner
    {
    public:
        HostProbeRunner();
        ~HostProbeRunner();

        // Why runs cannot open windows here (no display and no xvfb-run), or empty.
        std::string displayProblem() const;

        ProbeRun run (const juce::File& plugin, const juce::StringArray& steps, const ProbeRunOptions& options = {}) const;

        juce::File scratchFolder() const { return root.getChildFile ("scratch"); }
        juce::File configFolder() const { return root.getChildFile ("config"); }

        static constexpr int probeTimeoutMs = 60000;

    private:
        std::vector<std::string> environmentFor (const ProbeRunOptions& options) const;

        juce::File root;

        JUCE_DECLARE_NON_COPYABLE (HostProbeRunner)
    };

    // The built artefacts, as the build tells them to the tests.
    juce::File hostProbeExecutable();
    juce::File builtVst3Bundle();
    juce::File builtVst2Library();
} // namespace ToolTests
