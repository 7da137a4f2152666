#pragma once

#include "ProbeScript.h"

#include <juce_core/juce_core.h>

namespace HostProbe
{
    // The file JUCE's hosting on this system opens for the plug-in given on
    // the command line: a VST3 bundle on Linux as it is, on Windows the
    // module inside the bundle, as a Windows host finds it.
    juce::File pluginModuleFile (PluginKind kind, const juce::File& given);
} // namespace HostProbe
