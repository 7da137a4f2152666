/*
 * Lets a wait on a socket be cut short from another thread: the constructor opens a non-blocking
 * eventfd, raise adds one to its counter, and waitForReadable polls the socket and the eventfd
 * together. The eventfd is never read here, so once raised it stays readable and every later wait
 * returns woken at once.
 */
#include "platform/WakeSignal.h"

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform
{
    namespace
    {
        bool hasPendingError (int socketHandle) noexcept
        {
            int error = 0;
            socklen_t length = sizeof (error);
            return ::getsockopt (socketHandle, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0;
        }
    } // namespace

    WakeSignal::WakeSignal() noexcept
        : handle (::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
    }

    WakeSignal::~WakeSignal()
    {
        if (handle >= 0)
            ::close ((int) handle);
    }

    void WakeSignal::raise() noexcept
    {
        if (handle < 0)
            return;

        const std::uint64_t one = 1;

        // Can only fail when the counter is full, which leaves it raised
        // anyway.
        [[maybe_unused]] const auto written = ::write ((int) handle, &one, sizeof (one));
    }

    WakeSignal::Outcome WakeSignal::waitForReadable (int socketHandle, int timeoutMs) const noexcept
    {
        if (socketHandle < 0)
            return Outcome::failed;

        // A negative descriptor is skipped by poll.
        pollfd entries[] = { { socketHandle, POLLIN, 0 }, { (int) handle, POLLIN, 0 } };
        const auto result = ::poll (entries, 2, timeoutMs);

        // An interrupting signal counts as a timeout, not a failure.
        if (result < 0)
            return errno == EINTR ? Outcome::timedOut : Outcome::failed;

        // The signal is checked before the socket, so it wins even when a datagram is also
        // waiting.
        if ((entries[1].revents & POLLIN) != 0)
            return Outcome::woken;

        if ((entries[0].revents & POLLNVAL) != 0 || hasPendingError (socketHandle))
            return Outcome::failed;

        return (entries[0].revents & POLLIN) != 0 ? Outcome::readable : Outcome::timedOut;
    }
} // namespace Platform
