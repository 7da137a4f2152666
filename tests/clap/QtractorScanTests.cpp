// Debian's qtractor hosts CLAP plug-ins; its headless scanner is what it runs
// on every plug-in file before it offers it. The scanner is not installed
// with the build tools: scripts/setup.sh unpacks it from Debian's package
// (HALVORA_QTRACTOR_SCANNER names another copy).

#include "tests/clap/ClapTestHost.h"
#include "tests/tools/ChildProcessRun.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <unistd.h>

extern char** environ;

namespace ClapTests
{
    namespace
    {
        std::string scannerPath()
        {
            if (const char* configured = std::getenv ("HALVORA_QTRACTOR_SCANNER"))
                return configured;

            return "/opt/halvora-test-hosts/qtractor/usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan";
        }
    } // namespace

    TEST (QtractorScanner, ListsStereoPortsTheParametersAndTheEditor)
    {
        const auto scanner = scannerPath();

        if (::access (scanner.c_str(), X_OK) != 0)
            GTEST_SKIP() << "qtractor's plug-in scanner is not unpacked at " << scanner
                         << " (scripts/setup.sh does it; or set HALVORA_QTRACTOR_SCANNER)";

        // The scanner reads "CLAP:<file>" lines on its input.
        const auto request = juce::File::createTempFile ("qtractor-request");
        request.replaceWithText ("CLAP:" + juce::String (builtModulePath()) + "\n");

        std::vector<std::string> environment;

        for (auto** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            environment.emplace_back (*entry);

       #ifdef HALVORA_SANITIZER_RUNTIMES
        // A module built with the sanitizers needs their runtime loaded
        // first; the scanner's own leaks are not ours to report.
        environment.emplace_back ("LD_PRELOAD=" HALVORA_SANITIZER_RUNTIMES);
        environment.emplace_back ("ASAN_OPTIONS=detect_leaks=0");
       #endif

        const auto outcome = ToolTests::runChildProcess (
            { "/bin/sh", "-c", "exec \"$0\" < \"$1\"", scanner, request.getFullPathName().toStdString() },
            environment, 60000);
        request.deleteFile();

        ASSERT_TRUE (outcome.started) << outcome.failure;
        ASSERT_FALSE (outcome.timedOut);
        ASSERT_EQ (outcome.exitCode, 0) << outcome.standardError;

        // One line per plug-in: CLAP|name|audio in:out|midi in:out|params in:out|hints|file|index|id
        juce::StringArray lines;
        lines.addLines (juce::String (outcome.standardOutput));
        lines.removeEmptyStrings();
        ASSERT_EQ (lines.size(), 1) << outcome.standardOutput << outcome.standardError;

        juce::StringArray fields;
        fields.addTokens (lines[0], "|", "");
        ASSERT_GE (fields.size(), 7) << lines[0];
        EXPECT_EQ (fields[0], "CLAP");
        EXPECT_EQ (fields[1], "HalvoraV2");
        EXPECT_EQ (fields[2], "2:2");
        EXPECT_EQ (fields[3], "0:0");
        EXPECT_EQ (fields[4], "10:0");   // the nine and the host's bypass
        EXPECT_TRUE (fields[5].contains ("GUI")) << fields[5];
        EXPECT_EQ (fields[6], juce::String (builtModulePath()));
    }
} // namespace ClapTests
