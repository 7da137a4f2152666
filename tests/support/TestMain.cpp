#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace
{
    // The product broadcasts discovery on every interface. Tests must only
    // ever see loopback (and interfaces they create themselves later), so a
    // run on the machine's real network is refused outright.
    bool onlyLoopbackIsUp()
    {
        ifaddrs* list = nullptr;

        if (getifaddrs (&list) != 0)
            return false;

        bool onlyLoopback = true;

        for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
        {
            const bool up = (entry->ifa_flags & IFF_UP) != 0;
            const bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;

            if (up && ! loopback && entry->ifa_addr != nullptr)
                onlyLoopback = false;
        }

        freeifaddrs (list);
        return onlyLoopback;
    }
} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    const bool listingOnly = ::testing::GTEST_FLAG (list_tests);

    if (! listingOnly && ! onlyLoopbackIsUp())
    {
        std::fprintf (stderr,
                      "Refusing to run: this process can reach a real network.\n"
                      "Run the tests through scripts/run-tests.sh, which gives them a private network namespace.\n");
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
