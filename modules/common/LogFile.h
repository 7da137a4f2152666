#pragma once

#include <juce_core/juce_core.h>

#include "platform/Clock.h"

#include <atomic>
#include <mutex>
#include <string>

// The network modules' support log: one line per call, appended to a text
// file in "Korvane Signalwerk/<sub-folder>" under the user's local
// application-data folder, named after the date of the process's first log
// call. Nothing else in the product logs.

namespace KSW::LogFormat
{
    // "dd-mm-yyyy.txt" for the local calendar date of `time`.
    juce::String fileNameFor (juce::Time time);

    // The part of `sourceFile` after its last backslash; all of it when it
    // holds none.
    const char* sourceFileName (const char* sourceFile) noexcept;

    // code ":::" message ":::" source file name ":::" line ":::" and a line
    // feed, as the bytes that go into the file (the message as UTF-8,
    // unchanged, line breaks included).
    std::string line (int code, const juce::String& message, const char* sourceFile, int line);

    // A source path cut to its last folder and file name
    // ("ksw_tcp_ip/TcpIp.cpp"): the form in which the modules name
    // themselves in the log, whatever folder the product was built in.
    constexpr const char* moduleSourcePath (const char* path) noexcept
    {
        const char* last = nullptr;
        const char* beforeLast = nullptr;

        for (const char* p = path; *p != '\0'; ++p)
        {
            if (*p == '/')
            {
                beforeLast = last;
                last = p;
            }
        }

        return beforeLast != nullptr ? beforeLast + 1 : path;
    }
} // namespace KSW::LogFormat

// What a module passes as the source file of its log lines.
#define KSW_LOG_SOURCE (::KSW::LogFormat::moduleSourcePath (__FILE__))

namespace KSW
{
    // Appends log lines. The file name is fixed by the first line written
    // through this writer and kept for its whole life, also across
    // midnight, so that one process writes one file. The folders are looked
    // up afresh for every line.
    class LogFileWriter
    {
    public:
        explicit LogFileWriter (const Platform::Clock& clockToUse) noexcept : clock (clockToUse) {}

        // Any thread. Reports nothing: a line that cannot be written is
        // dropped, and without a known local application-data folder it is
        // never written anywhere else.
        void write (int code, const juce::String& message, const char* sourceFile, int line,
                    const char* subFolder);

        // The file name fixed by the first write, "" before it.
        juce::String fileName() const;

    private:
        const char* fixedFileName();

        const Platform::Clock& clock;
        std::once_flag nameOnce;
        // In the writer itself, never on the heap: the process's writer is
        // never destroyed, and a plug-in module that a host unloads must
        // leave no allocation behind ("dd-mm-yyyy.txt" and its NUL fit).
        char name[32] {};
        std::atomic<bool> nameFixed { false };

        JUCE_DECLARE_NON_COPYABLE (LogFileWriter)
    };
} // namespace KSW

// One line into this process's log file (see LogFileWriter). subFolder is the
// device name the lines are filed under; an empty one puts the file directly
// into "Korvane Signalwerk".
void writeLogLine (int code, juce::String message, const char* sourceFile, int line, const char* subFolder);
