/*
 * Runs a program in a forked child with its standard output and error captured and its time
 * bounded, and finds programs on PATH. runChildProcess builds argv and envp before fork, feeds the
 * child /dev/null as input, sends its output into two close-on-exec pipes, and makes it lead its
 * own process group. The parent polls both pipes until they close or the deadline passes. It then
 * reaps the child within a grace period, killing the group if it lingers and once more at the end.
 * execve does no PATH search, so the first argument must be a path such as findOnPath returns.
 */
#include "tests/tools/ChildProcessRun.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ToolTests
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // After output ends, the child gets this long to exit. Past it the group is killed and
        // waited for without a bound.
        constexpr int reapGraceMs = 5000;

        // Owns both ends and closes any still open when destroyed. Copying is deleted so that no
        // descriptor is closed twice.
        class Pipe
        {
        public:
            Pipe()
            {
                // With O_CLOEXEC the ends vanish in the child at exec, and only the dup2 copies on
                // descriptors 1 and 2 survive. On failure both ends are -1 and valid() is false.
                if (::pipe2 (ends.data(), O_CLOEXEC) != 0)
                    ends = { -1, -1 };
            }

            ~Pipe()
            {
                closeEnd (0);
                closeEnd (1);
            }

            Pipe (const Pipe&) = delete;
            Pipe& operator= (const Pipe&) = delete;

            bool valid() const { return ends[0] >= 0; }
            int readEnd() const { return ends[0]; }
            int writeEnd() const { return ends[1]; }

            void closeEnd (int which)
            {
                // Closing an end twice does nothing the second time.
                if (ends[(size_t) which] >= 0)
                    ::close (ends[(size_t) which]);

                ends[(size_t) which] = -1;
            }

        private:
            std::array<int, 2> ends { -1, -1 };
        };

        // The pointers point into `texts`, which must outlive them unchanged. The list ends with
        // nullptr as execve needs, so an empty environment gives {nullptr}.
        std::vector<char*> pointersTo (const std::vector<std::string>& texts)
        {
            std::vector<char*> pointers;

            for (const auto& text : texts)
                pointers.push_back (const_cast<char*> (text.c_str()));

            pointers.push_back (nullptr);
            return pointers;
        }

        // Clamped at 0 so poll never gets a negative, unbounded timeout. 0 also means the deadline
        // has passed.
        int remainingMs (Clock::time_point deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            return left > 0 ? static_cast<int> (left) : 0;
        }

        // A negative pid sends SIGKILL to every process in the group led by `group`. The result is
        // ignored, for example when the group is already gone.
        void killGroup (pid_t group)
        {
            ::kill (-group, SIGKILL);
        }
    } // namespace

    ChildOutcome runChildProcess (const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment,
                                  int timeoutMs)
    {
        ChildOutcome outcome;

        if (arguments.empty())
        {
            outcome.failure = "no program given";
            return outcome;
        }

        Pipe out, err;

        if (! out.valid() || ! err.valid())
        {
            outcome.failure = "cannot create pipes";
            return outcome;
        }

        // Built before fork: the child may only make async-signal-safe calls.
        auto argv = pointersTo (arguments);
        auto envp = pointersTo (environment);
        // If this open fails, the child keeps the parent's standard input.
        const int devNull = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);

        const pid_t pid = ::fork();

        if (pid < 0)
        {
            if (devNull >= 0)
                ::close (devNull);

            outcome.failure = "fork failed";
            return outcome;
        }

        if (pid == 0)
        {
            ::setpgid (0, 0);

            if (devNull >= 0)
                ::dup2 (devNull, STDIN_FILENO);

            ::dup2 (out.writeEnd(), STDOUT_FILENO);
            ::dup2 (err.writeEnd(), STDERR_FILENO);
            ::execve (argv[0], argv.data(), envp.data());
            ::_exit (127);
        }

        // Also from this side, so that the group exists before any kill.
        ::setpgid (pid, pid);
        // Means only that fork succeeded. A failed execve shows up as exitCode 127.
        outcome.started = true;

        if (devNull >= 0)
            ::close (devNull);

        // The write ends must close here, or read would never return 0 while this process still
        // held them open.
        out.closeEnd (1);
        err.closeEnd (1);

        // Covers reading only; reaping gets reapGraceMs on top.
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
        std::array<pollfd, 2> watched { { { out.readEnd(), POLLIN, 0 }, { err.readEnd(), POLLIN, 0 } } };
        std::array<std::string*, 2> sinks { &outcome.standardOutput, &outcome.standardError };
        // Counts the pipes still open. poll ignores a pollfd whose fd is set to -1.
        int open = 2;

        while (open > 0)
        {
            const auto left = remainingMs (deadline);

            if (left == 0)
            {
                outcome.timedOut = true;
                killGroup (pid);
                break;
            }

            const auto ready = ::poll (watched.data(), watched.size(), left);

            // An EINTR retries the loop. Any other poll error ends the reading with the output so
            // far, and reaping still follows.
            if (ready < 0 && errno != EINTR)
                break;

            for (size_t i = 0; i < watched.size(); ++i)
            {
                // POLLHUP and POLLERR count as well, so that a closed pipe is read until it
                // returns 0.
                if (watched[i].fd < 0 || (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;

                char buffer[8192];
                const auto got = ::read (watched[i].fd, buffer, sizeof (buffer));

                if (got > 0)
                {
                    sinks[i]->append (buffer, static_cast<size_t> (got));
                }
                else if (got == 0 || errno != EINTR)
                {
                    // End of file, or a read error other than EINTR, retires that pipe.
                    watched[i].fd = -1;
                    --open;
                }
            }
        }

        // Output is closed (or time is up): the child is ending. Reap it
        // within a bounded grace, killing its group if it lingers.
        const auto reapDeadline = Clock::now() + std::chrono::milliseconds (reapGraceMs);
        int status = 0;

        for (;;)
        {
            const auto reaped = ::waitpid (pid, &status, WNOHANG);

            if (reaped == pid)
                break;

            if (reaped < 0 && errno != EINTR)
            {
                // With the marker -1, neither exitCode nor signal is set.
                status = -1;
                break;
            }

            if (Clock::now() >= reapDeadline)
            {
                // timedOut is also set when the child outlives its output by more than the grace.
                outcome.timedOut = true;
                killGroup (pid);
                ::waitpid (pid, &status, 0);
                break;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        // Whatever the child left behind in its group goes too.
        killGroup (pid);

        // A child that calls exit(3) gives exitCode 3 and signal 0. One ended by SIGKILL keeps
        // exitCode -1 and gets SIGKILL's number as its signal.
        if (status != -1 && WIFEXITED (status))
            outcome.exitCode = WEXITSTATUS (status);
        else if (status != -1 && WIFSIGNALED (status))
            outcome.signal = WTERMSIG (status);

        return outcome;
    }

    std::string findOnPath (const std::string& program)
    {
        const char* path = std::getenv ("PATH");

        if (path == nullptr)
            return {};

        std::string folders (path);
        size_t start = 0;

        // Splits on ':' and skips empty entries: "/usr/bin::/bin" tries /usr/bin then /bin. A
        // trailing colon gives one last empty entry, after which the loop ends.
        while (start <= folders.size())
        {
            const auto end = folders.find (':', start);
            const auto folder = folders.substr (start, end == std::string::npos ? std::string::npos : end - start);

            if (! folder.empty())
            {
                const auto candidate = folder + "/" + program;
                struct stat info {};

                // Accepts only a regular file this process may execute, so a directory of the same
                // name is passed over.
                if (::stat (candidate.c_str(), &info) == 0 && S_ISREG (info.st_mode) && ::access (candidate.c_str(), X_OK) == 0)
                    return candidate;
            }

            if (end == std::string::npos)
                break;

            start = end + 1;
        }

        return {};
    }
} // namespace ToolTests
