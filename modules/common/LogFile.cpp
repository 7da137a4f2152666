#include "modules/common/LogFile.h"

#include "platform/Files.h"
#include "platform/UserFolders.h"

#include <cstring>

namespace KSW
{
    namespace
    {
        const char* const makerFolderName = "Korvane Signalwerk";

        // Creates the folder and any missing parents. Another thread or
        // process may be creating the same folders at the same moment: a
        // folder that appears meanwhile is as good as one made here.
        bool makeFolders (const juce::File& folder, int depth = 0)
        {
            if (folder.isDirectory())
                return true;

            const auto parent = folder.getParentDirectory();

            if (depth > 64 || parent == folder || ! makeFolders (parent, depth + 1))
                return false;

            return Platform::makeFolder (folder);
        }

        juce::File folderFor (const char* subFolder)
        {
            const auto localAppData = Platform::userFolders().localAppData;

            // No known folder: the line goes nowhere rather than somewhere unexpected.
            if (localAppData == juce::File())
                return {};

            auto folder = localAppData.getChildFile (makerFolderName);

            if (subFolder != nullptr && *subFolder != '\0')
                folder = folder.getChildFile (juce::String::fromUTF8 (subFolder));

            // A folder that cannot be made shows when the file will not open.
            makeFolders (folder);
            return folder;
        }
    } // namespace

    //==========================================================================
    juce::String LogFormat::fileNameFor (juce::Time time)
    {
        return time.formatted ("%d-%m-%Y") + ".txt";
    }

    const char* LogFormat::sourceFileName (const char* sourceFile) noexcept
    {
        if (sourceFile == nullptr)
            return "";

        const char* lastBackslash = std::strrchr (sourceFile, '\\');
        return lastBackslash != nullptr ? lastBackslash + 1 : sourceFile;
    }

    std::string LogFormat::line (int code, const juce::String& message, const char* sourceFile, int lineNumber)
    {
        std::string text = std::to_string (code);
        text += ":::";
        text += message.toStdString();
        text += ":::";
        text += sourceFileName (sourceFile);
        text += ":::";
        text += std::to_string (lineNumber);
        text += ":::\n";
        return text;
    }

    //==========================================================================
    void LogFileWriter::write (int code, const juce::String& message, const char* sourceFile, int line,
                               const char* subFolder)
    {
        const auto folder = folderFor (subFolder);

        if (folder == juce::File())
            return;

        // One write per line: lines from other threads and processes never
        // overwrite or split it.
        const auto text = LogFormat::line (code, message, sourceFile, line);
        Platform::appendToFile (folder.getChildFile (fixedFileName()), text.data(), text.size());
    }

    const char* LogFileWriter::fixedFileName()
    {
        // Threads that make their first call together all wait for the one
        // that names the file.
        std::call_once (nameOnce, [this]
        {
            LogFormat::fileNameFor (juce::Time (clock.wallClockMs())).copyToUTF8 (name, sizeof (name));
            nameFixed = true;
        });

        return name;
    }

    juce::String LogFileWriter::fileName() const
    {
        return nameFixed.load() ? juce::String::fromUTF8 (name) : juce::String();
    }
} // namespace KSW

void writeLogLine (int code, juce::String message, const char* sourceFile, int line, const char* subFolder)
{
    // Never destroyed: a pool thread may still log while the process exits.
    // Built in static storage rather than on the heap, so that a plug-in
    // module that a host unloads takes it along and leaves nothing behind.
    alignas (KSW::LogFileWriter) static unsigned char storage[sizeof (KSW::LogFileWriter)];
    static auto* const processLog = new (storage) KSW::LogFileWriter (Platform::Clock::system());
    processLog->write (code, message, sourceFile, line, subFolder);
}
