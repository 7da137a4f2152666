#include "plugin/presets/PresetManager.h"

#include "modules/common/StateIdentifiers.h"
#include "platform/UserFolders.h"
#include "plugin/presets/PresetNames.h"
#include "plugin/presets/PresetState.h"
#include "plugin/core/SafeXml.h"

namespace Service
{
    namespace ids = StateIdentifiers;

    namespace
    {
        // No documents folder, no preset folder: presets are then neither
        // listed nor written anywhere else.
        juce::File presetFolderBelow (const juce::File& documents, const juce::String& companyName,
                                      const juce::String& productName)
        {
            if (documents == juce::File())
                return {};

            return documents.getChildFile (companyName).getChildFile (productName).getChildFile ("Presets");
        }

        juce::ValueTree readPresetFile (const juce::File& file)
        {
            const auto size = file.getSize();

            if (size <= 0 || static_cast<juce::uint64> (size) > Persistence::maximumDocumentBytes)
                return {};

            juce::MemoryBlock bytes;

            if (! file.loadFileAsData (bytes))
                return {};

            return readPresetTree (bytes.getData(), bytes.getSize());
        }

        juce::String quoted (const juce::String& text)
        {
            return "\"" + text + "\"";
        }
    } // namespace

    const juce::String PresetManager::loadFailedTitle { "Preset could not be loaded" };
    const juce::String PresetManager::saveFailedTitle { "Preset could not be saved" };
    const juce::String PresetManager::migratedSuffix { " (migrated)" };

    juce::String PresetManager::loadFailedMessage (const juce::String& presetName)
    {
        return quoted (presetName)
               + " could not be loaded. The file may be corrupted or saved by an incompatible version of the plugin.";
    }

    //==============================================================================
    PresetManager::PresetManager (juce::AudioProcessorValueTreeState& parameters, const juce::String& companyName,
                                  const juce::String& productName)
        : valueTreeState (parameters),
          presetFolder (presetFolderBelow (Platform::userFolders().documents, companyName, productName))
    {
        // A failure here is not final: saving creates the folders again.
        if (presetFolder != juce::File() && ! presetFolder.isDirectory())
            presetFolder.createDirectory();

        auto& state = valueTreeState.state;
        state.addListener (this);
        currentPresetName.referTo (state.getPropertyAsValue (presetNameProperty, nullptr));

        deviceIpList = state.getChildWithName (ids::DEVICE_IP_LIST);

        if (! deviceIpList.isValid())
        {
            deviceIpList = juce::ValueTree (ids::DEVICE_IP_LIST);
            state.appendChild (deviceIpList, nullptr);
        }
    }

    PresetManager::~PresetManager()
    {
        valueTreeState.state.removeListener (this);
    }

    //==============================================================================
    juce::File PresetManager::getPresetFile (const juce::String& presetName) const
    {
        return resolvePresetFile (presetFolder, presetName, fileExtension);
    }

    juce::StringArray PresetManager::getAllPresets() const
    {
        return findPresetNames (presetFolder, fileExtension);
    }

    void PresetManager::savePreset (const juce::String& presetName)
    {
        if (presetName.isEmpty())
            return;

        if (! isValidPresetName (presetName))
        {
            reportSaveFailure (quoted (presetName) + " is no preset name: a preset must stay inside the preset folder "
                               + quoted (presetFolder.getFullPathName()) + ".");
            return;
        }

        // The file carries the name it is saved under; the live state takes
        // it only once the file is there.
        auto copy = valueTreeState.copyState();
        sanitiseForSaving (copy, valueTreeState);
        copy.setProperty (presetNameProperty, presetName, nullptr);

        juce::String failure;

        if (! writePresetFile (presetName, copy, failure))
        {
            reportSaveFailure (failure);
            return;
        }

        currentPresetName = presetName;
    }

    void PresetManager::loadPreset (const juce::String& presetName)
    {
        if (presetName.isEmpty())
            return;

        const auto file = getPresetFile (presetName);

        if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
            return;

        const auto stateType = valueTreeState.state.getType();
        auto candidate = readPresetFile (file);

        if ((! candidate.isValid() || ! candidate.hasType (stateType)) && migrate != nullptr)
        {
            if (auto migrated = migrate (file, valueTreeState.copyState()); migrated.isValid())
            {
                saveMigratedPreset (presetName, migrated);
                candidate = migrated;
            }
        }

        if (! candidate.isValid() || ! candidate.hasType (stateType))
        {
            if (onError != nullptr)
                onError (loadFailedTitle, loadFailedMessage (presetName));

            return;
        }

        // The live values as the parameters hold them now: the tree catches
        // up with the parameters only from time to time.
        const auto live = valueTreeState.copyState();
        auto next = mergeForLoading (candidate, live, valueTreeState);

        // The discovery module keeps refilling this very list: it moves on
        // to the new state, so that the device list there never goes stale.
        if (deviceIpList.isValid())
        {
            if (auto parent = deviceIpList.getParent(); parent.isValid())
                parent.removeChild (deviceIpList, nullptr);

            next.appendChild (deviceIpList, nullptr);
        }

        addMissingParameters (next, live, valueTreeState);

        // Every listener re-binds to the new tree in here; each parameter
        // whose value changes tells the processor, which sends it to the unit.
        valueTreeState.replaceState (next);

        currentPresetName = presetName;
    }

    //==============================================================================
    void PresetManager::saveMigratedPreset (const juce::String& presetName, juce::ValueTree migrated)
    {
        const auto migratedName = presetName + migratedSuffix;

        auto copy = migrated.createCopy();
        sanitiseForSaving (copy, valueTreeState);
        copy.setProperty (presetNameProperty, migratedName, nullptr);

        // The migrated tree is loaded whether or not its copy could be kept.
        juce::String failure;
        writePresetFile (migratedName, copy, failure);
    }

    bool PresetManager::writePresetFile (const juce::String& presetName, juce::ValueTree sanitisedTree,
                                         juce::String& failure) const
    {
        if (presetFolder == juce::File())
        {
            failure = quoted (presetName) + " could not be saved: no documents folder is known for the presets.";
            return false;
        }

        const auto file = getPresetFile (presetName);
        const auto parent = file.getParentDirectory();

        if (! parent.isDirectory() && ! parent.createDirectory().wasOk())
        {
            failure = quoted (presetName) + " could not be saved: the folder " + quoted (parent.getFullPathName())
                      + " could not be created.";
            return false;
        }

        const auto text = presetFileText (sanitisedTree);
        const juce::MemoryBlock bytes (text.toRawUTF8(), text.getNumBytesAsUTF8());

        if (! Persistence::replaceFileAtomically (file, bytes))
        {
            failure = quoted (presetName) + " could not be saved to the file " + quoted (file.getFullPathName()) + ".";
            return false;
        }

        return true;
    }

    void PresetManager::reportSaveFailure (const juce::String& message) const
    {
        if (onError != nullptr)
            onError (saveFailedTitle, message);
    }

    //==============================================================================
    // Another unit (or none) means the current preset no longer describes it.
    // Only the bound address counts: entries of the device list carry a
    // DEVICE_IP of their own.
    void PresetManager::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
    {
        if (property != ids::DEVICE_IP || tree != valueTreeState.state)
            return;

        tree.setProperty (presetNameProperty, juce::String(), nullptr);
        currentPresetName = juce::String();
    }

    void PresetManager::valueTreeRedirected (juce::ValueTree&)
    {
        currentPresetName.referTo (valueTreeState.state.getPropertyAsValue (presetNameProperty, nullptr));
    }
} // namespace Service
