#pragma once

#include "tests/support/SimulatedUnit.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport
{
    // Other hosts on networks of their own, for tests of broadcast discovery.
    //
    // Each subnet is a network namespace of its own joined to the test
    // process's namespace by a veth pair: the test's side of the pair gets
    // 10.201.N.1/24, the namespace's side the host addresses 10.201.N.2 and
    // up. Simulated units started in a subnet live on those addresses. The
    // test process's namespace is already private (the test main unshares
    // it), so these networks are reachable from the test alone and nothing
    // sent on them ever leaves.
    //
    // Everything is removed again when the object goes, also when a test
    // fails: the units are stopped first, then the veth pairs and the
    // namespaces. Names carry a prefix of this process ("hlvt-<pid>-"), and
    // the constructor first removes what a crashed run of this or an ended
    // process left under the common prefix.
    //
    // Needs root and the ip tool; isAvailable() says whether they are there.
    class NetworkNamespaces
    {
    public:
        struct Subnet
        {
            int number = 0;                     // N of 10.201.N.0/24
            std::string namespaceName;          // for `ip netns exec`
            std::string localInterface;         // the test's side of the veth pair
            std::string localAddress;           // 10.201.N.1
            std::string broadcastAddress;       // 10.201.N.255
            std::vector<std::string> hosts;     // the namespace's addresses, in order

            // "10.201.N.<hostNumber>"
            std::string address (int hostNumber) const;
        };

        NetworkNamespaces();
        ~NetworkNamespaces();

        NetworkNamespaces (const NetworkNamespaces&) = delete;
        NetworkNamespaces& operator= (const NetworkNamespaces&) = delete;

        // Whether namespaces can be made here; why not in error().
        bool isAvailable();

        // A namespace on 10.201.<number>.0/24 (number 1..254, once per
        // object) with `hostCount` addresses from .2 up. nullptr on failure,
        // with error() set. The reference stays valid for the object's life.
        const Subnet* addSubnet (int number, int hostCount);

        // One more address (10.201.N.<hostNumber>) on the test's side of a
        // subnet: the test process then lists two interface addresses of one
        // network.
        bool addLocalAddress (const Subnet& subnet, int hostNumber);

        // Starts a simulated unit process inside the subnet's namespace,
        // answering for `units` (addresses of that subnet's hosts). Owned by
        // this object and stopped before the namespaces go. nullptr on
        // failure, with error() set.
        SimulatedUnit* startUnits (const Subnet& subnet, const std::vector<SimUnitOptions>& units,
                                   const std::vector<std::string>& extraArguments = {});

        // The command prefix that runs a program inside the subnet's namespace.
        std::vector<std::string> launchPrefix (const Subnet& subnet) const;

        // Stops the units and removes the veth pairs and namespaces now.
        void removeAll();

        const std::string& error() const { return lastError; }
        const std::string& namePrefix() const { return prefix; }

        // The namespaces that exist now whose names start with `namePrefix`.
        static std::vector<std::string> existingNamespaces (const std::string& namePrefix);

        // The prefix every object's names start with.
        static const std::string& commonPrefix();

    private:
        bool run (const std::vector<std::string>& arguments);
        void removeLeftovers();

        std::string prefix;
        std::string lastError;
        std::deque<Subnet> subnets;
        std::vector<std::unique_ptr<SimulatedUnit>> units;
    };
} // namespace TestSupport
