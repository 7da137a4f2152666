// The test main of the Windows test programs, which run under Wine. Wine's
// processes use the network of the Linux process that started them, so the
// run must come from a private network namespace
// (scripts/run-windows-tests.sh); this main cannot make one itself.

#include <gtest/gtest.h>

#include "platform/NetworkInterfaces.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>

namespace
{
    // The product broadcasts discovery on every interface: a run that can
    // see any network beside loopback is refused outright.
    bool onlyLoopbackIsUp()
    {
        const auto table = Platform::InterfaceLister::system().listIpv4Interfaces();

        if (! table.has_value())
            return true;   // no interface table at all: nothing to reach

        for (const auto& entry : *table)
            if (entry.isUp && ! entry.isLoopback)
                return false;

        return true;
    }
} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    if (! ::testing::GTEST_FLAG (list_tests) && ! onlyLoopbackIsUp())
    {
        std::fprintf (stderr,
                      "Refusing to run: this process can reach a real network.\n"
                      "Run the Windows tests through scripts/run-windows-tests.sh, which gives them a private network namespace.\n");
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
