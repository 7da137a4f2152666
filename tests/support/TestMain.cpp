#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
    // Each test process gets a network of its own, so that tests running in
    // parallel never see each other's broadcasts, announcements or ports.
    // Needs the right to create namespaces (root in CI); without it the
    // process stays in the namespace it was started in.
    void enterPrivateNetwork()
    {
        if (unshare (CLONE_NEWNET) != 0)
            return;

        const int fd = socket (AF_INET, SOCK_DGRAM, 0);

        if (fd < 0)
            return;

        ifreq request {};
        std::strncpy (request.ifr_name, "lo", IFNAMSIZ - 1);

        if (ioctl (fd, SIOCGIFFLAGS, &request) == 0)
        {
            request.ifr_flags = static_cast<short> (request.ifr_flags | IFF_UP);
            ioctl (fd, SIOCSIFFLAGS, &request);
        }

        close (fd);
    }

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

    if (! listingOnly)
        enterPrivateNetwork();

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
