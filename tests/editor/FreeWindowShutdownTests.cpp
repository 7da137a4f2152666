#include <gtest/gtest.h>

#include "plugin/editor/AboutUs.h"
#include "plugin/editor/InfoWindow.h"

#include <cstdio>
#include <memory>

namespace
{
    void say (const char* line)
    {
        std::printf ("%s\n", line);
        std::fflush (stdout);
    }

    // Deleted by JUCE's shutdown after every free window had its chance to be
    // closed (it is created before them): it reports how many windows the
    // desktop still holds at that point.
    class DesktopCensus : private juce::DeletedAtShutdown
    {
    public:
        ~DesktopCensus() override
        {
            std::printf ("windows on the desktop at shutdown: %d\n", juce::Desktop::getInstance().getNumComponents());
            std::fflush (stdout);
        }
    };

    // Runs only as the child process of the test below (hence disabled): it
    // leaves an information window and an about box open and lets the
    // process end, as a host does when it unloads the last instance while
    // they are open.
    TEST (FreeWindowShutdownChild, DISABLED_LeavesWindowsOpenWhenTheProcessEnds)
    {
        juce::Desktop::getInstance();
        new DesktopCensus();

        struct CallbackLifetime
        {
            ~CallbackLifetime() { say ("information window's callback released"); }
        };

        auto lifetime = std::make_shared<CallbackLifetime>();
        new InfoWindow ("Connection lost", "Heartbeat timeout.\nReconnecting...", "OK", "Abort",
                        [lifetime] (bool) { say ("information window answered"); });
        new AboutUs ("About Us", juce::Colour (0xff30514c), "HLV20417", "2.2.1", "Device Serial: ");

        EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), 2);
        say ("windows left open");
    }

    TEST (FreeWindowShutdown, WindowsStillOpenWhenJuceShutsDownAreClosedWithoutAnswering)
    {
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

        juce::ChildProcess child;
        ASSERT_TRUE (child.start (juce::StringArray { self.getFullPathName(), "--gtest_also_run_disabled_tests",
                                                      "--gtest_filter=FreeWindowShutdownChild.*" }));

        if (! child.waitForProcessToFinish (60000))
        {
            child.kill();
            FAIL() << "the child process did not end within a minute";
        }

        const auto output = child.readAllProcessOutput();
        SCOPED_TRACE (output);

        EXPECT_EQ (child.getExitCode(), 0u);
        EXPECT_TRUE (output.contains ("windows left open"));
        EXPECT_TRUE (output.contains ("information window's callback released"));
        EXPECT_TRUE (output.contains ("windows on the desktop at shutdown: 0"));
        EXPECT_FALSE (output.contains ("information window answered"));
        EXPECT_FALSE (output.contains ("Leaked objects"));
    }
} // namespace
