// The multi-host fixture that the discovery tests stand on: what it builds
// must be there while it lives and gone afterwards, also what a crashed run
// left behind.

#include <gtest/gtest.h>

#include "platform/NetworkInterfaces.h"
#include "platform/Sockets.h"
#include "tests/support/NetworkNamespaces.h"

#include <algorithm>
#include <cstdlib>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    using TestSupport::NetworkNamespaces;

    // Searches this host's IPv4 interface rows for the address. A failed listing counts as not
    // found, which the after-scope checks then read as removed.
    bool hasLocalAddress (const std::string& address)
    {
        const auto table = Platform::InterfaceLister::system().listIpv4Interfaces();

        return table.has_value()
            && std::any_of (table->begin(), table->end(), [&] (const Platform::NetworkInterface& row)
               {
                   return Platform::formatIpv4 (row.address).toStdString() == address;
               });
    }

    // if_nametoindex returns 0 when no interface has that name.
    bool interfaceExists (const std::string& name)
    {
        return ::if_nametoindex (name.c_str()) != 0;
    }

    // The id of a process that has ended.
    pid_t endedProcessId()
    {
        // The child exits at once and waitpid reaps it, so the returned id belongs to no running
        // process unless the system reuses it.
        const pid_t child = ::fork();

        if (child == 0)
            ::_exit (0);

        int status = 0;
        ::waitpid (child, &status, 0);
        return child;
    }

    TEST (NetworkNamespacesFixture, BuildsJoinedSubnetsAndRemovesThemAgain)
    {
        std::string namespaceName, interfaceName;

        {
            NetworkNamespaces network;

            if (! network.isAvailable())
                GTEST_SKIP() << network.error();

            // Subnet number 7 with two hosts: the local side gets .1 in 10.201.7.x, the hosts get
            // .2 and .3, and broadcast is .255.
            const auto* subnet = network.addSubnet (7, 2);
            ASSERT_NE (subnet, nullptr) << network.error();

            namespaceName = subnet->namespaceName;
            interfaceName = subnet->localInterface;

            EXPECT_EQ (subnet->localAddress, "10.201.7.1");
            EXPECT_EQ (subnet->broadcastAddress, "10.201.7.255");
            EXPECT_EQ (subnet->hosts, (std::vector<std::string> { "10.201.7.2", "10.201.7.3" }));
            // rfind at position 0 checks that the name starts with this instance's prefix.
            EXPECT_EQ (namespaceName.rfind (network.namePrefix(), 0), 0u);

            EXPECT_TRUE (interfaceExists (interfaceName));
            EXPECT_TRUE (hasLocalAddress ("10.201.7.1"));
            // Exactly one namespace carries this instance's prefix.
            EXPECT_EQ (NetworkNamespaces::existingNamespaces (network.namePrefix()), (std::vector<std::string> { namespaceName }));

            // A unit inside answers on its address there.
            auto* sim = network.startUnits (*subnet, { { subnet->hosts[1], "1234567890", 80, 50001, "announce=off,stream=off" } });
            ASSERT_NE (sim, nullptr) << network.error();
            EXPECT_TRUE (sim->running());

            // Subnet number 7 is refused a second time, even with a different host count.
            EXPECT_EQ (network.addSubnet (7, 1), nullptr) << "a subnet number is used once";
        }

        // Checked after the fixture's scope has ended, so its destructor must have removed the
        // interface, the address and the namespace.
        EXPECT_FALSE (interfaceExists (interfaceName));
        EXPECT_FALSE (hasLocalAddress ("10.201.7.1"));
        EXPECT_TRUE (NetworkNamespaces::existingNamespaces (namespaceName).empty());
    }

    TEST (NetworkNamespacesFixture, RemovesWhatAnEndedProcessLeftBehind)
    {
        NetworkNamespaces probe;

        if (! probe.isAvailable())
            GTEST_SKIP() << probe.error();

        // As a crashed run of another test process would leave it.
        const auto leftover = NetworkNamespaces::commonPrefix() + std::to_string (endedProcessId()) + "-9";
        // Created with the ip tool under the common prefix and the id of an ended process, so it
        // looks like one of the fixture's own names.
        ASSERT_EQ (std::system (("ip netns add " + leftover).c_str()), 0);
        ASSERT_FALSE (NetworkNamespaces::existingNamespaces (leftover).empty());

        {
            // Only constructing a fixture must clear namespaces whose owning process has ended.
            NetworkNamespaces network;
        }

        const bool removed = NetworkNamespaces::existingNamespaces (leftover).empty();

        // Deletes the namespace by hand when the fixture did not, so a failure leaves nothing for
        // later runs.
        if (! removed)
            std::system (("ip netns delete " + leftover).c_str());

        EXPECT_TRUE (removed);
    }
} // namespace
