/*
 * Checks the log writer. LogFormat turns a code, message, source path and line into one
 * ':::'-separated line, and turns a date into a day-month-year file name. writeLogLine and
 * LogFileWriter append such lines to one dated file under the maker folder inside local
 * application data, plus an optional sub-folder. Each test gets fresh user folders from
 * TemporaryUserFolders, then reads back the folder listing and the bytes. writeLogLine fixes its
 * file name at the first call in the process, so its tests accept either of two names, while
 * LogFileWriter tests inject a Clock to set that date.
 */
#include "modules/common/LogFile.h"
#include "tests/support/TemporaryUserFolders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <ostream>
#include <set>
#include <thread>

namespace
{
    using KSW::LogFileWriter;
    namespace LogFormat = KSW::LogFormat;

    // The name the process's log file may have: the date of its first log
    // call, which falls between the start of this program and now.
    const juce::String nameAtProgramStart = LogFormat::fileNameFor (juce::Time::getCurrentTime());

    // Two names are allowed because a midnight may pass between the process's first log call and
    // this check. The set merges them when the date is unchanged, so count() on it is 0 or 1.
    std::set<juce::String> possibleProcessFileNames()
    {
        return { nameAtProgramStart, LogFormat::fileNameFor (juce::Time::getCurrentTime()) };
    }

    juce::File makerFolder (const TestSupport::TemporaryUserFolders& folders)
    {
        // All log files are expected beneath this child of the localAppData folder that
        // TemporaryUserFolders supplies.
        return folders.folders().localAppData.getChildFile ("Korvane Signalwerk");
    }

    juce::Array<juce::File> filesIn (const juce::File& folder)
    {
        // Lists files only and does not recurse, so a sub-folder beside the log file never counts
        // toward the sizes the tests assert.
        return folder.findChildFiles (juce::File::findFiles, false, "*");
    }

    std::string contentOf (const juce::File& file)
    {
        // Loads raw bytes and converts them as UTF-8, so CR, LF and multi-byte characters reach
        // the comparison as they were written.
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return bytes.toString().toStdString();
    }

    juce::int64 localTimeMs (int year, int month, int day, int hours, int minutes, int seconds)
    {
        // juce::Time takes a zero-based month, hence month - 1, so month 3 becomes index 2. The
        // final true selects local time, which is what fileNameFor formats.
        return juce::Time (year, month - 1, day, hours, minutes, seconds, 0, true).toMilliseconds();
    }

    // A wall clock the test sets by hand.
    class SetClock final : public Platform::Clock
    {
    public:
        // Counts every wall-clock read so a test can check how often the date is asked for.
        // millisecondCounter returns 0 because the tests here set only the wall clock.
        explicit SetClock (juce::int64 startMs) : now (startMs) {}

        juce::uint32 millisecondCounter() const noexcept override { return 0; }
        juce::int64 wallClockMs() const noexcept override { ++reads; return now.load(); }

        // The test assigns this directly to move time, for example from just before midnight to
        // just after it.
        std::atomic<juce::int64> now;
        mutable std::atomic<int> reads { 0 };
    };

    // A wall clock that is a day later at every reading.
    class RacingDaysClock final : public Platform::Clock
    {
    public:
        juce::uint32 millisecondCounter() const noexcept override { return 0; }

        juce::int64 wallClockMs() const noexcept override
        {
            // The post-increment gives each read its own n, counted from 0, and read n returns
            // noon on the first test day plus n days. Any second read therefore yields a different
            // file name, which the many-threads test uses to catch more than one read.
            return localTimeMs (2026, 3, 1, 12, 0, 0) + reads++ * juce::int64 { 24 * 3600 * 1000 };
        }

        mutable std::atomic<int> reads { 0 };
    };

    //==========================================================================
    struct LineCase
    {
        const char* name;
        int code;
        juce::String message;
        const char* sourceFile;
        int line;
        std::string expected;
    };

    // Gives gtest the case name in failure output instead of a dump of the struct.
    void PrintTo (const LineCase& c, std::ostream* out) { *out << c.name; }

    class LogLineFormat : public ::testing::TestWithParam<LineCase> {};

    TEST_P (LogLineFormat, IsByteExact)
    {
        const auto& c = GetParam();
        // Compares as std::string, so every byte must match, including CR, LF and the trailing
        // ':::' and newline.
        EXPECT_EQ (LogFormat::line (c.code, c.message, c.sourceFile, c.line), c.expected);
    }

    // The cases show the rules for the path and the message. The path keeps only what follows its
    // last backslash, and forward slashes stay. A trailing backslash leaves an empty name: -1, '',
    // 'C:\dir\', 0 gives '-1' + ':::' three times + '0:::\n'. The message passes through
    // unchanged, including blanks at its ends, line breaks and UTF-8.
    const LineCase lineCases[] = {
        { "ModulePathAfterBackslash", 202, "No webpage specified", "C:\\build\\modules\\ksw_tcp_ip/TcpIp.cpp", 42,
          "202:::No webpage specified:::ksw_tcp_ip/TcpIp.cpp:::42:::\n" },
        { "PathWithoutBackslashIsWhole", 1, "Start Broadcast To All Interfaces", "/src/modules/ksw_broadcast/Broadcast.cpp", 7,
          "1:::Start Broadcast To All Interfaces:::/src/modules/ksw_broadcast/Broadcast.cpp:::7:::\n" },
        { "BlanksAtBothEndsKept", 35, " Mit Broadcast Device gefunden ", "ksw_device_finder/DeviceFinder.cpp", 310,
          "35::: Mit Broadcast Device gefunden :::ksw_device_finder/DeviceFinder.cpp:::310:::\n" },
        { "LineBreaksWrittenAsTheyAre", 101, "Error in CheckRightDevice, length is 12 returned = HTTP/1.1 200\r\nA: b\n 1",
          "a\\b.cpp", 3, "101:::Error in CheckRightDevice, length is 12 returned = HTTP/1.1 200\r\nA: b\n 1:::b.cpp:::3:::\n" },
        { "MessageAsUtf8", 121, juce::String (juce::CharPointer_UTF8 ("Ger\xc3\xa4t \xe2\x82\xac")), "x.cpp", 1,
          "121:::Ger\xc3\xa4t \xe2\x82\xac:::x.cpp:::1:::\n" },
        { "TrailingBackslashLeavesNoName", -1, "", "C:\\dir\\", 0, "-1:::::::::0:::\n" },
    };

    // Names each instance after its case, so a failure reads as Cases/LogLineFormat.<name>.
    INSTANTIATE_TEST_SUITE_P (Cases, LogLineFormat, ::testing::ValuesIn (lineCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    TEST (LogSourcePath, NamesTheModuleFolderAndFile)
    {
        // In each case the result is the last folder plus the file name, or the whole input when
        // it has fewer parts.
        EXPECT_STREQ (LogFormat::moduleSourcePath ("/work/product/modules/ksw_tcp_ip/TcpIp.cpp"), "ksw_tcp_ip/TcpIp.cpp");
        EXPECT_STREQ (LogFormat::moduleSourcePath ("ksw_tcp_ip/TcpIp.cpp"), "ksw_tcp_ip/TcpIp.cpp");
        EXPECT_STREQ (LogFormat::moduleSourcePath ("TcpIp.cpp"), "TcpIp.cpp");
        // KSW_LOG_SOURCE expands in this file, so the expected value is this file's own last
        // folder and name, and it changes if the file moves.
        EXPECT_STREQ (LogFormat::sourceFileName (KSW_LOG_SOURCE), "modules/LogFileTests.cpp");
    }

    TEST (LogFileName, IsTheLocalDateDayMonthYear)
    {
        // Day and month are zero-padded and ordered day-month-year. One second after midnight and
        // one second before the next midnight both map to the local calendar day.
        EXPECT_EQ (LogFormat::fileNameFor (juce::Time (localTimeMs (2026, 3, 7, 0, 0, 1))), "07-03-2026.txt");
        EXPECT_EQ (LogFormat::fileNameFor (juce::Time (localTimeMs (2026, 12, 31, 23, 59, 59))), "31-12-2026.txt");
    }

    //==========================================================================
    TEST (WriteLogLine, AppendsByteExactLinesToTheDatedFileUnderTheDeviceFolder)
    {
        // Must exist before the writes, since the files are expected beneath its local application
        // data folder.
        TestSupport::TemporaryUserFolders folders;

        // The last argument names the sub-folder under the maker folder. The source path is cut
        // after its last backslash, as in LogFormat::line.
        writeLogLine (202, "No webpage specified", "C:\\m\\ksw_tcp_ip/TcpIp.cpp", 88, "HLV");
        writeLogLine (101, "two\nlines", "ksw_device_finder/DeviceFinder.cpp", 9, "HLV");

        const auto files = filesIn (makerFolder (folders).getChildFile ("HLV"));
        ASSERT_EQ (files.size(), 1);
        // Either possible process file name is accepted, and the streamed name shows which one
        // appeared.
        EXPECT_EQ (possibleProcessFileNames().count (files[0].getFileName()), 1u) << files[0].getFileName();
        EXPECT_EQ (contentOf (files[0]),
                   "202:::No webpage specified:::ksw_tcp_ip/TcpIp.cpp:::88:::\n"
                   "101:::two\nlines:::ksw_device_finder/DeviceFinder.cpp:::9:::\n");

        // Nothing else was created beside the device folder.
        EXPECT_EQ (makerFolder (folders).findChildFiles (juce::File::findFilesAndDirectories, false).size(), 1);
    }

    TEST (WriteLogLine, AppendsToAnExistingFileWithoutTruncatingIt)
    {
        TestSupport::TemporaryUserFolders folders;
        writeLogLine (1, "first", "a.cpp", 1, "HLV");

        const auto files = filesIn (makerFolder (folders).getChildFile ("HLV"));
        ASSERT_EQ (files.size(), 1);

        // Another process (a second host) appended meanwhile.
        ASSERT_TRUE (files[0].appendText ("9:::other process:::b.cpp:::2:::\n", false, false, "\n"));
        // The expected content puts this line after the one another process appended, so the write
        // must go to the file's current end.
        writeLogLine (1, "second", "a.cpp", 3, "HLV");

        EXPECT_EQ (contentOf (files[0]), "1:::first:::a.cpp:::1:::\n9:::other process:::b.cpp:::2:::\n1:::second:::a.cpp:::3:::\n");
    }

    TEST (WriteLogLine, EmptySubFolderWritesIntoTheMakerFolder)
    {
        TestSupport::TemporaryUserFolders folders;
        // An empty sub-folder name puts the file directly in the maker folder.
        writeLogLine (5, "m", "s.cpp", 6, "");

        const auto files = filesIn (makerFolder (folders));
        ASSERT_EQ (files.size(), 1);
        EXPECT_EQ (possibleProcessFileNames().count (files[0].getFileName()), 1u);
        EXPECT_EQ (contentOf (files[0]), "5:::m:::s.cpp:::6:::\n");
    }

    TEST (WriteLogLine, CreatesOnlyTheMissingSubFolder)
    {
        TestSupport::TemporaryUserFolders folders;
        const auto maker = makerFolder (folders);
        // Pre-creating the maker folder with a file in it shows that a write adds only the HLV
        // sub-folder and keeps what is already there.
        ASSERT_TRUE (maker.createDirectory());
        const auto marker = maker.getChildFile ("keep.me");
        ASSERT_TRUE (marker.replaceWithText ("x"));

        writeLogLine (1, "m", "s.cpp", 1, "HLV");

        EXPECT_TRUE (marker.existsAsFile());
        EXPECT_EQ (filesIn (maker.getChildFile ("HLV")).size(), 1);
    }

    TEST (WriteLogLine, WithoutALocalApplicationDataFolderWritesNothingAnywhere)
    {
        TestSupport::TemporaryUserFolders temporary;
        const auto others = temporary.folders();
        // Empties only the local application data folder and keeps the other two pointing into the
        // temporary area, so a write that went to either of them would show.
        const Platform::ScopedUserFoldersOverride noLocalFolder ({ juce::File(), others.roamingAppData, others.documents });

        const auto workingFolder = juce::File::getCurrentWorkingDirectory().getChildFile ("Korvane Signalwerk");
        const auto rootFolder = juce::File ("/Korvane Signalwerk");
        // These two places are checked only if neither existed before, so a folder that something
        // else left cannot fail the test.
        const bool existedBefore = workingFolder.exists() || rootFolder.exists();

        writeLogLine (202, "No webpage specified", "x.cpp", 1, "HLV");

        EXPECT_FALSE (others.roamingAppData.exists());
        EXPECT_FALSE (others.documents.exists());

        if (! existedBefore)
        {
            EXPECT_FALSE (workingFolder.exists());
            EXPECT_FALSE (rootFolder.exists());
        }
    }

    TEST (WriteLogLine, LinesFromEightThreadsStayWholeAndInOrder)
    {
        TestSupport::TemporaryUserFolders folders;
        constexpr int writers = 8;
        constexpr int linesPerWriter = 150;

        // Long lines, so that a write split by the system would show.
        const auto padding = juce::String::repeatedString ("x", 3000);
        std::atomic<int> started { 0 };
        std::vector<std::thread> threads;

        for (int w = 0; w < writers; ++w)
        {
            threads.emplace_back ([&, w]
            {
                // Each thread announces itself and yields until all eight have started, at most a
                // million times so a slow start cannot hang the test. This makes the writes
                // overlap.
                ++started;

                for (int spins = 0; started.load() < writers && spins < 1000000; ++spins)
                    std::this_thread::yield();

                for (int i = 0; i < linesPerWriter; ++i)
                    writeLogLine (w, "writer " + juce::String (w) + " line " + juce::String (i) + " " + padding,
                                  "C:\\x\\ksw_tcp_ip/TcpIp.cpp", i, "HLV");
            });
        }

        for (auto& thread : threads)
            thread.join();

        const auto files = filesIn (makerFolder (folders).getChildFile ("HLV"));
        ASSERT_EQ (files.size(), 1);

        juce::StringArray lines;
        lines.addTokens (files[0].loadFileAsString(), "\n", {});
        // Splitting on '\n' leaves one empty token after the final line feed, hence the + 1: 8 ×
        // 150 = 1200 lines plus that one.
        ASSERT_EQ (lines.size(), writers * linesPerWriter + 1);
        EXPECT_TRUE (lines[lines.size() - 1].isEmpty()) << "the file ends with a line feed";

        std::map<int, int> nextLineOfWriter;

        for (int n = 0; n < lines.size() - 1; ++n)
        {
            const auto& line = lines[n];
            // The code field carries the writer index. Lines from different threads may interleave
            // in any order, but each thread's own lines must come in sequence.
            const auto w = line.upToFirstOccurrenceOf (":::", false, false).getIntValue();
            // operator[] starts each writer at 0, and the post-increment gives the index that
            // writer's next line must carry.
            const auto i = nextLineOfWriter[w]++;

            // ASSERT stops at the first torn or out-of-order line instead of reporting every line
            // after it.
            ASSERT_EQ (line, juce::String (w) + ":::writer " + juce::String (w) + " line " + juce::String (i) + " "
                                 + padding + ":::ksw_tcp_ip/TcpIp.cpp:::" + juce::String (i) + ":::")
                << "line " << n;
        }

        // Each writer must reach exactly 150 lines, so a lost or doubled line shows here.
        for (int w = 0; w < writers; ++w)
            EXPECT_EQ (nextLineOfWriter[w], linesPerWriter) << "writer " << w;
    }

    //==========================================================================
    TEST (LogFileWriter, KeepsTheFirstCallsDateAfterMidnight)
    {
        TestSupport::TemporaryUserFolders folders;
        // Starts one second before midnight.
        SetClock clock (localTimeMs (2026, 3, 7, 23, 59, 59));
        LogFileWriter writer (clock);
        // The name stays empty until the first write reads the clock.
        EXPECT_EQ (writer.fileName(), "");

        writer.write (1, "before midnight", "a.cpp", 1, "HLV");
        // Crossing midnight must not change the file: the name taken at the first write is kept.
        clock.now = localTimeMs (2026, 3, 8, 0, 0, 1);
        writer.write (1, "after midnight", "a.cpp", 2, "HLV");

        EXPECT_EQ (writer.fileName(), "07-03-2026.txt");
        const auto files = filesIn (makerFolder (folders).getChildFile ("HLV"));
        ASSERT_EQ (files.size(), 1);
        EXPECT_EQ (files[0].getFileName(), "07-03-2026.txt");
        EXPECT_EQ (contentOf (files[0]), "1:::before midnight:::a.cpp:::1:::\n1:::after midnight:::a.cpp:::2:::\n");
    }

    TEST (LogFileWriter, FirstCallsOnManyThreadsNameOneFile)
    {
        TestSupport::TemporaryUserFolders folders;
        // A second read of this clock would give the next day and so a second file.
        RacingDaysClock clock;
        LogFileWriter writer (clock);

        constexpr int writers = 8;
        std::atomic<int> started { 0 };
        std::vector<std::thread> threads;

        for (int w = 0; w < writers; ++w)
        {
            threads.emplace_back ([&, w]
            {
                ++started;

                // The same start barrier as above, so all first writes race for the file name.
                for (int spins = 0; started.load() < writers && spins < 1000000; ++spins)
                    std::this_thread::yield();

                writer.write (w, "first", "a.cpp", w, "HLV");
            });
        }

        for (auto& thread : threads)
            thread.join();

        // Exactly one read shows that only one thread chose the name, and that every line still
        // went to that file.
        EXPECT_EQ (clock.reads.load(), 1) << "the date is read once per process";
        const auto files = filesIn (makerFolder (folders).getChildFile ("HLV"));
        ASSERT_EQ (files.size(), 1);
        // The single read was read number 0, which is the clock's first day.
        EXPECT_EQ (files[0].getFileName(), "01-03-2026.txt");

        juce::StringArray lines;
        // addLines can leave an empty string after the final line feed, so empty strings are
        // removed before counting one line per thread.
        lines.addLines (files[0].loadFileAsString());
        lines.removeEmptyStrings();
        EXPECT_EQ (lines.size(), writers);
    }
} // namespace
