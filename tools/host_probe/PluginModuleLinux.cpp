#include "PluginModule.h"

namespace HostProbe
{
    // JUCE's hosting finds the module inside a VST3 bundle itself here.
    juce::File pluginModuleFile (PluginKind, const juce::File& given)
    {
        return given;
    }
} // namespace HostProbe
