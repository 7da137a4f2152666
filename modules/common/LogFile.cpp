#include "modules/common/LogFile.h"

#include "platform/UserFolders.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KSW
{
    namespace
    {
        const char* const makerFolderName = "Korvane Signalwerk";

        // One write per line on a file opened for appending: the system puts
        // every write at the end of the file as it is then, so lines from
        // other threads and other processes never overwrite or split it.
        void appendToFile (const juce::File& file, const std::string& bytes)
        {
            const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

            if (fd < 0)
                return;

            std::size_t written = 0;

            while (written < bytes.size())
            {
                const auto result = ::write (fd, bytes.data() + written, bytes.size() - written);

                if (result > 0)
                    written += (std::size_t) result;
                else if (result < 0 && errno == EINTR)
                    continue;
                else
                    break;
            }

            ::close (fd);
        }

        // Creates the folder and any missing parents. Another thread or
        // process may be creating the same folders at the same moment: a
        // folder that appears meanwhile is as good as one made here.
        bool makeFolder (const juce::File& folder, int depth = 0)
        {
            if (folder.isDirectory())
                return true;

            const auto parent = folder.getParentDirectory();

            if (depth > 64 || parent == folder || ! makeFolder (parent, depth + 1))
                return false;

            return ::mkdir (folder.getFullPathName().toRawUTF8(), 0755) == 0 || errno == EEXIST;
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
            makeFolder (folder);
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

        appendToFile (folder.getChildFile (fixedFileName()), LogFormat::line (code, message, sourceFile, line));
    }

    const juce::String& LogFileWriter::fixedFileName()
    {
        // Threads that make their first call together all wait for the one
        // that names the file.
        std::call_once (nameOnce, [this]
        {
            name = LogFormat::fileNameFor (juce::Time (clock.wallClockMs()));
            nameFixed = true;
        });

        return name;
    }

    juce::String LogFileWriter::fileName() const
    {
        return nameFixed.load() ? name : juce::String();
    }
} // namespace KSW

void writeLogLine (int code, juce::String message, const char* sourceFile, int line, const char* subFolder)
{
    // Never destroyed: a pool thread may still log while the process exits.
    static auto* const processLog = new KSW::LogFileWriter (Platform::Clock::system());
    processLog->write (code, message, sourceFile, line, subFolder);
}
