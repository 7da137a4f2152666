#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <optional>

// "device_settings.xml": the bound address, the bound serial and the units
// found, written next to the other per-user settings at every state save
// while the device list holds a unit. Nothing reads it back.
namespace Persistence
{
    extern const char* const deviceSettingsFileName;

    // The file's text for a copy of the state tree: the declaration, an
    // empty line, then a KSWState element with DEVICE_IP and SERIAL (empty
    // when absent) and a copy of the DEVICE_IP_LIST child, indented by two
    // spaces, lines ended by CR LF. Empty when the copy has no device list
    // or an empty one.
    juce::String deviceSettingsText (const juce::ValueTree& stateCopy);

    // The folder named by APPDATA_PATH, unless that path was built without a
    // known application-data folder (it is then no absolute path, or the
    // folder it was built on is a file system root): nothing is ever written
    // to a place the user did not give us.
    std::optional<juce::File> deviceSettingsFolder (const juce::String& appDataPath);

    // Writes the file for a copy of the state tree into the folder of its
    // APPDATA_PATH, creating missing folders, replacing the old file in one
    // step. False when nothing was written (no list, no folder, a failure).
    bool writeDeviceSettings (const juce::ValueTree& stateCopy);
} // namespace Persistence
