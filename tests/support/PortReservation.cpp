/*
 * Finds a port below the kernel's ephemeral range that no other test process holds. Candidates are
 * tried from a random start, and each is claimed through an exclusive lock on a file named by its
 * port number. A claim holds only when the lock is won and a throw-away socket can bind the port.
 * The lock's descriptor is kept open in a process-wide list, so the claim lasts until the process
 * ends. When the range is too small or no claim succeeds, the kernel's choice for port 0 is used.
 */
#include "tests/support/PortReservation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace TestSupport
{
    namespace
    {
        // Binds a throw-away socket of the type to the port on every address
        // and gives back the port it got: the kernel's choice for port 0.
        // 0 when the port is taken.
        int bindThrowAwaySocket (int port, int socketType)
        {
            const int probe = ::socket (AF_INET, socketType | SOCK_CLOEXEC, 0);

            if (probe < 0)
                return 0;

            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons (static_cast<uint16_t> (port));
            socklen_t length = sizeof (address);
            int bound = 0;

            // getsockname reads back the port actually bound, which for port 0 is the one the
            // kernel picked.
            if (::bind (probe, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0
                && ::getsockname (probe, reinterpret_cast<sockaddr*> (&address), &length) == 0)
                bound = ntohs (address.sin_port);

            ::close (probe);
            return bound;
        }

        // For a machine whose ephemeral range leaves no room below it.
        int portTheKernelChooses (int socketType) { return bindThrowAwaySocket (0, socketType); }

        int lowestEphemeralPort()
        {
            std::ifstream range ("/proc/sys/net/ipv4/ip_local_port_range");
            int low = 0;
            int high = 0;

            if (range >> low >> high)
                return low;

            // If the range cannot be read, 32768 is taken as its start.
            return 32768;
        }

        std::mutex heldLocksMutex;
        std::vector<int> heldLocks;   // open until the process ends, and with them the claims
    } // namespace

    std::filesystem::path portClaimsFolder()
    {
        std::error_code error;
        return std::filesystem::temp_directory_path (error) / "halvora-test-ports";
    }

    int reservePort (int socketType)
    {
        constexpr int lowestPort = 10000;
        constexpr int widestRange = 12000;
        const int end = lowestEphemeralPort();
        // At most 12000 ports and never below 10000: an ephemeral range starting at 32768 gives
        // candidates 20768 to 32767.
        const int begin = std::max (lowestPort, end - widestRange);

        // Fewer than 1000 candidates, for example with an ephemeral start of 10500, are left to
        // the kernel.
        if (end - begin < 1000)
            return portTheKernelChooses (socketType);

        std::error_code error;
        const auto folder = portClaimsFolder();
        std::filesystem::create_directories (folder, error);

        // The folder is then made writable by all, with the sticky bit, so test processes of other
        // users can add claims but cannot delete each other's files.
        if (! std::filesystem::is_directory (folder, error))
            return portTheKernelChooses (socketType);

        ::chmod (folder.c_str(), 01777);

        // Seeded from the pid and the clock, so processes that start together begin at different
        // ports.
        std::mt19937 random (static_cast<unsigned> (::getpid())
                             ^ static_cast<unsigned> (std::chrono::steady_clock::now().time_since_epoch().count()));
        const int count = end - begin;
        const int first = std::uniform_int_distribution<int> (0, count - 1) (random);

        for (int step = 0; step < count; ++step)
        {
            // Wraps round the range, so each port is tried once.
            const int port = begin + (first + step) % count;
            const auto lockPath = folder / std::to_string (port);
            const int lock = ::open (lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);

            if (lock < 0)
                continue;

            // The lock is non-blocking, so a port held by another process is skipped at once. A
            // bind that gives back any port other than the one asked for means the port is in use.
            if (::flock (lock, LOCK_EX | LOCK_NB) != 0 || bindThrowAwaySocket (port, socketType) != port)
            {
                ::close (lock);
                continue;
            }

            const std::lock_guard<std::mutex> guard (heldLocksMutex);
            // The mutex guards concurrent callers. The descriptor is never closed, so the lock
            // lasts until the process ends.
            heldLocks.push_back (lock);
            return port;
        }

        return portTheKernelChooses (socketType);
    }
} // namespace TestSupport
