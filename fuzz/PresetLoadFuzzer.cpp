// A preset file of any content, loaded by name through the instance's preset
// manager: read and checked, migrated from the older product's format when
// it is none of ours (the migrated copy is written beside it), merged into
// the live state and made the live state.

#include "fuzz/FuzzSupport.h"
#include "modules/common/StateIdentifiers.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/presets/PresetManager.h"
#include "plugin/presets/PresetState.h"

#include <map>

namespace ids = StateIdentifiers;

namespace
{
    const juce::String presetName ("Fuzz");

    // What a preset load must never change: the live link and the
    // instance's own settings.
    const juce::Identifier keptProperties[] = { ids::DEVICE_IP, ids::DEVICE_NAME, ids::APPDATA_PATH, ids::HTTP_PORT,
                                                ids::PLUGIN_INIT, ids::DEVICE_PORT, ids::CONNECTION };

    std::map<juce::String, float> parameterValues (juce::AudioProcessor& processor)
    {
        std::map<juce::String, float> values;

        for (auto* parameter : processor.getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
                values[withId->paramID] = withId->getValue();

        return values;
    }

    int childrenOfType (const juce::ValueTree& tree, const juce::Identifier& type)
    {
        int count = 0;

        for (const auto& child : tree)
            count += child.hasType (type) ? 1 : 0;

        return count;
    }
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzSupport::ProcessorRig::get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > 1024 * 1024)
        return -1;

    auto& rig = FuzzSupport::ProcessorRig::get();
    auto& processor = rig.processor();
    auto& presets = *processor.presetManager;
    rig.resetToStart();

    bool reportedFailure = false;
    presets.onError = [&reportedFailure] (const juce::String&, const juce::String&) { reportedFailure = true; };

    const auto file = presets.getPresetFile (presetName);
    const auto migratedFile = presets.getPresetFile (presetName + Service::PresetManager::migratedSuffix);
    // An empty file is a file too (replaceWithData would delete it).
    file.deleteFile();
    FuzzSupport::expect (file.getParentDirectory().createDirectory().wasOk() && file.create().wasOk()
                             && (size == 0 || file.appendData (data, size)),
                         "the scratch preset folder takes the file");

    const auto before = rig.state().createCopy();
    const auto valuesBefore = parameterValues (processor);

    presets.loadPreset (presetName);

    const auto& root = rig.state();
    FuzzSupport::expect (root.hasType (before.getType()), "the live state keeps its type");
    FuzzSupport::expect (childrenOfType (root, ids::DEVICE_IP_LIST) == 1, "the live state keeps one device list");
    FuzzSupport::expectParametersInRange (processor);

    for (const auto& property : keptProperties)
        FuzzSupport::expect (root[property] == before[property], "a preset never changes the live link or the instance's settings");

    const auto valuesAfter = parameterValues (processor);
    FuzzSupport::expect (valuesAfter.at ("hlv_style_green") == valuesBefore.at ("hlv_style_green"),
                         "a preset never changes the style switch");

    if (reportedFailure)
    {
        FuzzSupport::expect (valuesAfter == valuesBefore, "a preset that cannot be loaded changes no parameter");
        FuzzSupport::expect (presets.currentPresetName.toString().isEmpty(), "a preset that cannot be loaded does not become current");
    }
    else
    {
        FuzzSupport::expect (presets.currentPresetName.toString() == presetName, "a loaded preset becomes current");
    }

    // A migrated copy is a preset of ours: it loads as it is.
    if (migratedFile.existsAsFile())
    {
        juce::MemoryBlock written;
        FuzzSupport::expect (migratedFile.loadFileAsData (written), "the migrated copy can be read");
        const auto tree = Service::readPresetTree (written.getData(), written.getSize());
        FuzzSupport::expect (tree.isValid() && tree.hasType (before.getType()), "the migrated copy is a preset of ours");
        migratedFile.deleteFile();
    }

    presets.onError = nullptr;
    return 0;
}
