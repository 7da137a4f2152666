#include "PluginModule.h"

namespace HostProbe
{
    // JUCE's hosting on Windows opens the module file itself; a bundle
    // folder holds it under its architecture's folder, named as the bundle.
    juce::File pluginModuleFile (PluginKind kind, const juce::File& given)
    {
        if (kind != PluginKind::vst3 || ! given.isDirectory())
            return given;

        return given.getChildFile ("Contents").getChildFile ("x86_64-win").getChildFile (given.getFileName());
    }
} // namespace HostProbe
