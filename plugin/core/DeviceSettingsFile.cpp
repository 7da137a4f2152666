#include "plugin/core/DeviceSettingsFile.h"

#include "modules/common/StateIdentifiers.h"
#include "plugin/core/SafeXml.h"

#include <mutex>

namespace Persistence
{
    namespace ids = StateIdentifiers;

    const char* const deviceSettingsFileName = "device_settings.xml";

    namespace
    {
        // Every instance in the process writes the one file, each from its
        // host's thread: one save at a time, so that the file is the last
        // save's and two saves never share a temporary file.
        std::mutex& fileWriteLock()
        {
            static std::mutex lock;
            return lock;
        }
    } // namespace

    juce::String deviceSettingsText (const juce::ValueTree& stateCopy)
    {
        const auto list = stateCopy.getChildWithName (ids::DEVICE_IP_LIST);

        if (! list.isValid() || list.getNumChildren() == 0)
            return {};

        juce::ValueTree settings ("KSWState");
        settings.appendChild (list.createCopy(), nullptr);
        settings.setProperty (ids::DEVICE_IP, stateCopy[ids::DEVICE_IP].toString(), nullptr);
        settings.setProperty (ids::SERIAL, stateCopy[ids::SERIAL].toString(), nullptr);

        const auto xml = settings.createXml();
        return xml != nullptr ? xml->toString (juce::XmlElement::TextFormat()) : juce::String();
    }

    std::optional<juce::File> deviceSettingsFolder (const juce::String& appDataPath)
    {
        if (appDataPath.isEmpty() || ! juce::File::isAbsolutePath (appDataPath))
            return std::nullopt;

        const juce::File folder (appDataPath);

        // The path is the application-data folder, "Korvane", the device name.
        if (folder.getParentDirectory().getParentDirectory().isRoot())
            return std::nullopt;

        return folder;
    }

    bool writeDeviceSettings (const juce::ValueTree& stateCopy)
    {
        const auto text = deviceSettingsText (stateCopy);

        if (text.isEmpty())
            return false;

        const auto folder = deviceSettingsFolder (stateCopy[ids::APPDATA_PATH].toString());

        if (! folder.has_value())
            return false;

        const juce::MemoryBlock bytes (text.toRawUTF8(), text.getNumBytesAsUTF8());
        const std::lock_guard<std::mutex> oneSaveAtATime (fileWriteLock());

        if (! folder->isDirectory() && ! folder->createDirectory().wasOk())
            return false;

        return replaceFileAtomically (folder->getChildFile (deviceSettingsFileName), bytes);
    }
} // namespace Persistence
