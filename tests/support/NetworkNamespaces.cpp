/*
 * Builds and tears down the test subnets by running the ip tool as a child process for each step
 * and reading its merged output. runCommand spawns a program with its stdout and stderr on one
 * pipe, collects that output until the pipe closes or a deadline passes, and then reaps the child.
 * runIp puts the ip tool's path in front of the arguments, and run turns a non-zero exit into the
 * object's error text. addSubnet records a subnet as soon as its namespace exists, so removeAll,
 * which the destructor also runs, deletes whatever part of it was made. Namespace names carry the
 * process id, which lets the constructor find and delete those of processes that no longer run.
 */
#include "tests/support/NetworkNamespaces.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

extern char** environ;

namespace TestSupport
{
    namespace
    {
        // A veth end that is set up reports its carrier a moment later; until
        // then the product counts the interface as down and sends nothing on
        // it. Bounded: a link that never comes up fails the fixture instead.
        bool waitForCarrier (const std::string& interfaceName)
        {
            // Asked of the kernel through a socket of this network namespace
            // (sysfs shows the namespace it was mounted in).
            const int probe = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

            // Without a socket no flag can be read, so the carrier counts as never up.
            if (probe < 0)
                return false;

            ifreq request {};
            // The request is zeroed first, so copying at most IFNAMSIZ - 1 bytes always leaves the
            // name terminated; a longer name is cut short.
            std::strncpy (request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (3);
            bool running = false;

            // Polls every 5 ms for at most 3 s. The flag tested is IFF_RUNNING, which the kernel
            // sets once the link has carrier, not IFF_UP, which only says the interface was set
            // up.
            while (! running && std::chrono::steady_clock::now() < deadline)
            {
                // A failing ioctl, as for a name that does not exist, counts as not running and is
                // retried until the deadline.
                running = ::ioctl (probe, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;

                if (! running)
                    ::usleep (5000);
            }

            ::close (probe);
            return running;
        }

        // Bounds each single ip call; a call that hangs is killed and its step fails.
        constexpr int commandTimeoutMs = 10000;

        // Where `ip netns` keeps the names of namespaces.
        const char* const namespaceFolder = "/var/run/netns";

        // Searched once and kept for the process. runCommand starts programs with posix_spawn,
        // which does not search PATH, so a full path is needed. The result is empty when no
        // candidate is executable, which isAvailable reports.
        const std::string& ipTool()
        {
            static const std::string path = []
            {
                for (const char* candidate : { "/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip" })
                    if (::access (candidate, X_OK) == 0)
                        return std::string (candidate);

                return std::string();
            }();

            return path;
        }

        struct CommandResult
        {
            int exitCode = -1;
            std::string output;   // stdout and stderr together
        };

        // Joins with single spaces and no quoting, for messages only: {"netns", "add", "x"} gives
        // "netns add x".
        std::string joined (const std::vector<std::string>& arguments)
        {
            std::string text;

            for (const auto& argument : arguments)
                text += (text.empty() ? "" : " ") + argument;

            return text;
        }

        // Runs a program to its end, at most timeoutMs; a program that
        // overruns is killed.
        CommandResult runCommand (const std::vector<std::string>& arguments, int timeoutMs)
        {
            // exitCode stays -1 unless the program exits normally, so a failed start, an overrun
            // and a death by signal all count as failure to run().
            CommandResult result;
            int outputPipe[2] = { -1, -1 };

            // The pipe is close-on-exec, so the child keeps only the copies that dup2 puts on its
            // standard output and error, and those do not carry the flag.
            if (arguments.empty() || ::pipe2 (outputPipe, O_CLOEXEC) != 0)
            {
                result.output = "cannot run " + joined (arguments);
                return result;
            }

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            // Standard input comes from /dev/null, so a program that asks for input reads end of
            // file instead of waiting for the deadline.
            posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_adddup2 (&actions, outputPipe[1], STDOUT_FILENO);
            posix_spawn_file_actions_adddup2 (&actions, outputPipe[1], STDERR_FILENO);

            // argv needs non-const char pointers, so they point into a copy of the arguments
            // rather than into the caller's strings.
            std::vector<std::string> copy = arguments;
            std::vector<char*> argv;

            for (auto& argument : copy)
                argv.push_back (argument.data());

            argv.push_back (nullptr);

            pid_t child = -1;
            // argv[0] is both the program path and the name the program sees; posix_spawn reports
            // failure in its return value, not in errno.
            const int spawned = ::posix_spawn (&child, argv[0], &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy (&actions);
            ::close (outputPipe[1]);

            // The parent's write end is closed just above, so end of file on the read end comes
            // only once the child, and anything it handed the descriptor to, has closed its
            // copies.
            if (spawned != 0)
            {
                ::close (outputPipe[0]);
                result.output = "cannot start " + arguments.front() + ": " + std::strerror (spawned);
                return result;
            }

            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
            bool overran = false;

            for (;;)
            {
                // Recomputed each round, so reads and interrupted polls all count against the one
                // deadline.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();

                if (left <= 0)
                {
                    overran = true;
                    break;
                }

                pollfd entry { outputPipe[0], POLLIN, 0 };
                // Waits in slices of at most 100 ms; a slice that times out or is interrupted by a
                // signal goes back round to the deadline check.
                const int ready = ::poll (&entry, 1, (int) std::min<long long> (left, 100));

                if (ready < 0 && errno != EINTR)
                    break;

                if (ready <= 0)
                    continue;

                char buffer[4096];
                // A read interrupted by a signal loops; any other read error ends collection the
                // same way end of file does.
                const auto got = ::read (outputPipe[0], buffer, sizeof (buffer));

                if (got > 0)
                    result.output.append (buffer, (std::size_t) got);
                else if (got == 0 || errno != EINTR)
                    break;   // the program closed its output: it has ended
            }

            ::close (outputPipe[0]);

            // An overrun child is killed before it is waited for, or waitpid could block well past
            // the deadline.
            if (overran)
                ::kill (child, SIGKILL);

            int status = 0;

            // An interrupted wait is retried, so a signal does not leave the child unreaped.
            while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}

            // A killed child reports no exit code, only this note in the output, which run() puts
            // into the error text.
            if (overran)
                result.output += "\n(killed after " + std::to_string (timeoutMs) + " ms)";
            else if (WIFEXITED (status))
                result.exitCode = WEXITSTATUS (status);

            return result;
        }

        CommandResult runIp (const std::vector<std::string>& arguments)
        {
            std::vector<std::string> full { ipTool() };
            full.insert (full.end(), arguments.begin(), arguments.end());
            // With no ip tool found, the program path is empty, so posix_spawn fails and the
            // output says it cannot start.
            return runCommand (full, commandTimeoutMs);
        }

        bool processExists (pid_t pid)
        {
            // Signal 0 only checks that the process exists. EPERM means it exists but belongs to
            // another user, so it still counts as running.
            return ::kill (pid, 0) == 0 || errno == EPERM;
        }

        // The process id in "<common prefix><pid>-...", or -1.
        pid_t ownerOf (const std::string& name)
        {
            const auto& common = NetworkNamespaces::commonPrefix();

            if (name.rfind (common, 0) != 0)
                return -1;

            const auto rest = name.substr (common.size());
            const auto dash = rest.find ('-');

            // The part before the first dash must be non-empty and all digits: "hlvt-1234-7" gives
            // 1234, while "hlvt--7", "hlvt-12a-7" and "hlvt-1234" give -1.
            if (dash == 0 || dash == std::string::npos
                || ! std::all_of (rest.begin(), rest.begin() + (long) dash, [] (char c) { return c >= '0' && c <= '9'; }))
                return -1;

            return (pid_t) std::stol (rest.substr (0, dash));
        }

        std::string subnetAddress (int number, int host)
        {
            return "10.201." + std::to_string (number) + "." + std::to_string (host);
        }
    } // namespace

    //==============================================================================
    std::string NetworkNamespaces::Subnet::address (int hostNumber) const
    {
        return subnetAddress (number, hostNumber);
    }

    const std::string& NetworkNamespaces::commonPrefix()
    {
        // Shared by every object and by removeLeftovers, so leftovers of any earlier process are
        // found under it.
        static const std::string common = "hlvt-";
        return common;
    }

    // For process 1234 the prefix is "hlvt-1234-"; subnet names append the subnet number to it.
    NetworkNamespaces::NetworkNamespaces()
        : prefix (commonPrefix() + std::to_string (::getpid()) + "-")
    {
        // Cleanup runs only when the ip tool and root are present, since without them the delete
        // commands cannot succeed.
        if (isAvailable())
            removeLeftovers();
    }

    NetworkNamespaces::~NetworkNamespaces()
    {
        // Runs even after a failed test, so no namespace or veth pair made through this object
        // outlives it.
        removeAll();
    }

    // Not const because it records the reason in lastError, which each failing check overwrites.
    bool NetworkNamespaces::isAvailable()
    {
        if (ipTool().empty())
        {
            lastError = "the ip tool (iproute2) is not installed";
            return false;
        }

        // Only the effective user id is checked, not capabilities.
        if (::geteuid() != 0)
        {
            lastError = "creating network namespaces needs root";
            return false;
        }

        return true;
    }

    std::vector<std::string> NetworkNamespaces::existingNamespaces (const std::string& namePrefix)
    {
        std::vector<std::string> names;

        // A missing folder, as before any namespace has been named, gives an empty list.
        if (auto* folder = ::opendir (namespaceFolder))
        {
            while (auto* entry = ::readdir (folder))
            {
                const std::string name = entry->d_name;

                // Matching is by prefix from the first character, so commonPrefix() finds the
                // namespaces of every process and namePrefix() only this object's.
                if (name != "." && name != ".." && name.rfind (namePrefix, 0) == 0)
                    names.push_back (name);
            }

            ::closedir (folder);
        }

        // Sorted so the result does not depend on the order the directory lists its entries in.
        std::sort (names.begin(), names.end());
        return names;
    }

    // Namespaces of this process id (a crashed earlier process that had the
    // same id) and of processes that no longer run. Their veth pairs went
    // with the namespace of the process that made them.
    void NetworkNamespaces::removeLeftovers()
    {
        for (const auto& name : existingNamespaces (commonPrefix()))
        {
            const auto owner = ownerOf (name);

            // Owners of 0 or -1 (names that do not parse) are left alone. Delete failures are
            // ignored, as nothing here depends on them.
            if (owner == ::getpid() || (owner > 0 && ! processExists (owner)))
                runIp ({ "netns", "delete", name });
        }
    }

    bool NetworkNamespaces::run (const std::vector<std::string>& arguments)
    {
        const auto result = runIp (arguments);

        if (result.exitCode == 0)
            return true;

        // Keeps ip's own output, so the text says why the step failed.
        lastError = "ip " + joined (arguments) + " failed: " + result.output;
        return false;
    }

    const NetworkNamespaces::Subnet* NetworkNamespaces::addSubnet (int number, int hostCount)
    {
        if (! isAvailable())
            return nullptr;

        // Numbers 1..254 keep N a valid octet other than 0 and 255; at most 252 hosts fill .2 up
        // to .253.
        if (number < 1 || number > 254 || hostCount < 0 || hostCount > 252)
        {
            lastError = "subnet " + std::to_string (number) + " with " + std::to_string (hostCount) + " hosts is out of range";
            return nullptr;
        }

        // Checked before anything is made, since a second subnet with the same number would reuse
        // the same namespace and interface names.
        if (std::any_of (subnets.begin(), subnets.end(), [number] (const Subnet& s) { return s.number == number; }))
        {
            lastError = "subnet " + std::to_string (number) + " exists already";
            return nullptr;
        }

        Subnet subnet;
        subnet.number = number;
        subnet.namespaceName = prefix + std::to_string (number);
        // Interface names carry no process id; they live in the test process's namespace.
        subnet.localInterface = "hlvv" + std::to_string (number);
        subnet.localAddress = subnetAddress (number, 1);
        subnet.broadcastAddress = subnetAddress (number, 255);

        for (int host = 0; host < hostCount; ++host)
            subnet.hosts.push_back (subnetAddress (number, 2 + host));

        const auto peerInterface = "hlvp" + std::to_string (number);
        const auto& name = subnet.namespaceName;

        // A failed netns add leaves nothing to remove, so the subnet is not recorded.
        if (! run ({ "netns", "add", name }))
            return nullptr;

        // From here on removeAll() takes it down again, whatever fails next.
        subnets.push_back (subnet);

        // The && chain stops at the first failed step, whose message run() leaves in lastError.
        // The peer end is moved into the namespace when it is created, and addresses are added
        // before the links are set up.
        const bool made = run ({ "link", "add", subnet.localInterface, "type", "veth", "peer", "name", peerInterface, "netns", name })
                       && run ({ "addr", "add", subnet.localAddress + "/24", "broadcast", subnet.broadcastAddress, "dev", subnet.localInterface })
                       && run ({ "link", "set", subnet.localInterface, "up" })
                       && run ({ "-n", name, "link", "set", "lo", "up" })
                       && std::all_of (subnet.hosts.begin(), subnet.hosts.end(), [&] (const std::string& host)
                          {
                              // Hosts are added in order, and the first one that fails stops the
                              // rest.
                              return run ({ "-n", name, "addr", "add", host + "/24", "broadcast", subnet.broadcastAddress, "dev", peerInterface });
                          })
                       && run ({ "-n", name, "link", "set", peerInterface, "up" });

        // A subnet whose link never gets carrier stays recorded, so removeAll deletes it like any
        // other.
        if (made && ! waitForCarrier (subnet.localInterface))
        {
            lastError = "subnet " + std::to_string (number) + ": " + subnet.localInterface + " never came up";
            return nullptr;
        }

        // subnets is a deque, so adding later subnets keeps this pointer valid; removeAll clears
        // the deque and ends it.
        return made ? &subnets.back() : nullptr;
    }

    bool NetworkNamespaces::addLocalAddress (const Subnet& subnet, int hostNumber)
    {
        // The extra address shares the subnet's /24 and broadcast: hostNumber 254 adds
        // 10.201.N.254 to hlvvN.
        return run ({ "addr", "add", subnet.address (hostNumber) + "/24", "broadcast", subnet.broadcastAddress,
                      "dev", subnet.localInterface });
    }

    std::vector<std::string> NetworkNamespaces::launchPrefix (const Subnet& subnet) const
    {
        // Programs are then run as "ip netns exec <namespace> <program> ...", inside the namespace
        // without the caller entering it.
        return { ipTool(), "netns", "exec", subnet.namespaceName };
    }

    SimulatedUnit* NetworkNamespaces::startUnits (const Subnet& subnet, const std::vector<SimUnitOptions>& unitOptionss,
                                                  const std::vector<std::string>& extraArguments)
    {
        SimulatedUnit::Options options;
        options.units = unitOptionss;
        options.extraArguments = extraArguments;
        options.launchPrefix = launchPrefix (subnet);

        // On a failed start the unique_ptr destroys the unit, and its destructor stops whatever
        // did start.
        auto unit = std::make_unique<SimulatedUnit>();

        if (! unit->start (options))
        {
            lastError = "simulated unit in " + subnet.namespaceName + ": " + unit->error();
            return nullptr;
        }

        // Units are held by unique_ptr, so the returned pointer stays valid while the vector
        // grows, until removeAll.
        units.push_back (std::move (unit));
        return units.back().get();
    }

    void NetworkNamespaces::removeAll()
    {
        // The units first: they hold sockets inside the namespaces.
        units.clear();

        // Errors are ignored, so every subnet gets its delete attempts even when one fails.
        for (const auto& subnet : subnets)
        {
            // Deleting one end of a veth pair deletes both.
            runIp ({ "link", "delete", subnet.localInterface });
            runIp ({ "netns", "delete", subnet.namespaceName });
        }

        // Pointers returned by addSubnet no longer point at anything after this.
        subnets.clear();
    }
} // namespace TestSupport
