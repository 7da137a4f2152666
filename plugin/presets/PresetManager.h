#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace Service
{
    // The user's presets: named snapshots of the unit's settings in the
    // state tree, kept as XML files with the extension "fxb" in a preset
    // folder below the documents folder, optionally in sub-folders. Saving
    // leaves the live link and the instance's own data out of the file;
    // loading replaces the state tree while the live link stays as it is.
    // Files that are no presets of ours go through `migrate`.
    //
    // Message thread only (construction and destruction may happen on the
    // thread that creates the processor).
    class PresetManager : public juce::ValueTree::Listener
    {
    public:
        // The preset folder is <documents>/<companyName>/<productName>/Presets;
        // it is created when missing. Takes the state's DEVICE_IP_LIST child
        // (the discovery module's own), adding one when there is none.
        PresetManager (juce::AudioProcessorValueTreeState& parameters, const juce::String& companyName,
                       const juce::String& productName);
        ~PresetManager() override;

        // Saves the live state under `presetName`, replacing a file of that
        // name. The name becomes the current preset once the file is
        // written; a save that fails is reported through onError and leaves
        // the current preset as it was. An empty name does nothing.
        void savePreset (const juce::String& presetName);

        // Makes the preset's settings the live state. Nothing happens for an
        // empty name or one without a file; a file that is no preset of ours
        // goes through `migrate` (a migrated tree is also saved as
        // "<name> (migrated)"); one that still cannot be loaded is reported
        // through onError and changes nothing.
        void loadPreset (const juce::String& presetName);

        // Every preset name on disk, read afresh, sorted naturally.
        juce::StringArray getAllPresets() const;

        // The file of a name (which need not exist); the empty file for a
        // name that would leave the preset folder.
        juce::File getPresetFile (const juce::String& presetName) const;

        // The texts of a load that failed.
        static const juce::String loadFailedTitle;
        static juce::String loadFailedMessage (const juce::String& presetName);

        // The texts of a save that failed.
        static const juce::String saveFailedTitle;

        // The suffix of a migrated preset's name.
        static const juce::String migratedSuffix;

        //==============================================================================
        // A preset that cannot be loaded or saved: a title and a message.
        std::function<void (const juce::String& title, const juce::String& message)> onError;

        // Converts a file that is no preset of the state's type, given a copy
        // of the live state; an invalid tree when it cannot.
        std::function<juce::ValueTree (const juce::File& file, juce::ValueTree liveCopy)> migrate;

    private:
        juce::AudioProcessorValueTreeState& valueTreeState;

    public:
        // The current preset, bound to the state's "presetName"; empty for none.
        juce::Value currentPresetName;

    private:
        // The discovery module's device list, which follows the state from
        // one loaded preset to the next.
        juce::ValueTree deviceIpList;

    public:
        // The empty file when no documents folder is known.
        juce::File presetFolder;
        const juce::String fileExtension { "fxb" };

    private:
        const juce::String presetNameProperty { "presetName" };

        //==============================================================================
        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
        void valueTreeRedirected (juce::ValueTree& tree) override;

        void saveMigratedPreset (const juce::String& presetName, juce::ValueTree migrated);
        bool writePresetFile (const juce::String& presetName, juce::ValueTree sanitisedTree, juce::String& failure) const;
        void reportSaveFailure (const juce::String& message) const;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetManager)
    };
} // namespace Service
