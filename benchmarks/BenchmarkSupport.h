#pragma once

// What the churn soak and the idle-instances benchmark share: a network of
// their own, the process's threads, memory and CPU time as /proc shows
// them, a message loop that sleeps while there is nothing to do, and a
// watch on how long the message thread is held.

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ifaddrs.h>
#include <map>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace juce
{
    // JUCE's Linux message queue dispatch (see tests/support/MessagePump.cpp).
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace BenchmarkSupport
{
    using Clock = std::chrono::steady_clock;

    inline double msBetween (Clock::time_point from, Clock::time_point to)
    {
        return std::chrono::duration<double, std::milli> (to - from).count();
    }

    // The figures a benchmark prints of a run of timings (0 for none).
    inline double maximumOf (const std::vector<double>& values)
    {
        return values.empty() ? 0.0 : *std::max_element (values.begin(), values.end());
    }

    inline double medianOf (std::vector<double> values)
    {
        if (values.empty())
            return 0.0;

        std::sort (values.begin(), values.end());
        return values[values.size() / 2];
    }

    //==============================================================================
    // Moves the process into a network namespace of its own with loopback up
    // (needs root; without it the process stays where it was started). Must
    // run before the first thread is made: threads made later inherit it.
    inline void enterPrivateNetwork()
    {
        if (::unshare (CLONE_NEWNET) != 0)
            return;

        const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);

        if (fd < 0)
            return;

        ifreq request {};
        std::strncpy (request.ifr_name, "lo", IFNAMSIZ - 1);

        if (::ioctl (fd, SIOCGIFFLAGS, &request) == 0)
        {
            request.ifr_flags = static_cast<short> (request.ifr_flags | IFF_UP);
            ::ioctl (fd, SIOCSIFFLAGS, &request);
        }

        ::close (fd);
    }

    // The product searches every interface; these programs may only ever see loopback.
    inline bool onlyLoopbackIsUp()
    {
        ifaddrs* list = nullptr;

        if (::getifaddrs (&list) != 0)
            return false;

        bool onlyLoopback = true;

        for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
            if ((entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0 && entry->ifa_addr != nullptr)
                onlyLoopback = false;

        ::freeifaddrs (list);
        return onlyLoopback;
    }

    //==============================================================================
    // The process as /proc shows it.

    struct ThreadEntry
    {
        int tid = 0;
        std::string name;
    };

    inline std::string firstLineOf (const std::string& path)
    {
        std::ifstream file (path);
        std::string line;
        std::getline (file, line);
        return line;
    }

    inline std::vector<ThreadEntry> threadsOfThisProcess()
    {
        std::vector<ThreadEntry> threads;

        if (auto* dir = ::opendir ("/proc/self/task"))
        {
            while (auto* entry = ::readdir (dir))
            {
                if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                    continue;

                const auto tid = std::atoi (entry->d_name);
                threads.push_back ({ tid, firstLineOf ("/proc/self/task/" + std::to_string (tid) + "/comm") });
            }

            ::closedir (dir);
        }

        std::sort (threads.begin(), threads.end(), [] (const auto& a, const auto& b) { return a.tid < b.tid; });
        return threads;
    }

    // Thread name -> how many threads carry it.
    inline std::map<std::string, int> countByName (const std::vector<ThreadEntry>& threads)
    {
        std::map<std::string, int> counts;

        for (const auto& thread : threads)
            ++counts[thread.name];

        return counts;
    }

    // "name xN, ..." of the threads in `after` beyond those in `before`, by name.
    inline std::string extraThreads (const std::vector<ThreadEntry>& before, const std::vector<ThreadEntry>& after)
    {
        auto counts = countByName (after);

        for (const auto& [name, count] : countByName (before))
            counts[name] -= count;

        std::string text;

        for (const auto& [name, count] : counts)
            if (count > 0)
                text += (text.empty() ? "" : ", ") + ("\"" + name + "\" x" + std::to_string (count));

        return text.empty() ? "none" : text;
    }

    // Resident memory from /proc/self/statm, in bytes.
    inline long long residentBytes()
    {
        std::ifstream statm ("/proc/self/statm");
        long long sizePages = 0, residentPages = 0;
        statm >> sizePages >> residentPages;
        return residentPages * static_cast<long long> (::sysconf (_SC_PAGESIZE));
    }

    inline double mebibytes (long long bytes) { return static_cast<double> (bytes) / (1024.0 * 1024.0); }

    // CPU time one live thread has used, in ms: user and system time from
    // /proc/self/task/<tid>/stat (fields 14 and 15, in clock ticks).
    inline double threadCpuMs (int tid)
    {
        const auto stat = firstLineOf ("/proc/self/task/" + std::to_string (tid) + "/stat");

        // The name in brackets may hold blanks; the fields count from after it.
        const auto close = stat.rfind (')');

        if (close == std::string::npos)
            return 0.0;

        std::istringstream rest (stat.substr (close + 2));
        std::string field;
        long long utime = 0, stime = 0;

        // Field 3 (state) is the first after the name; utime is field 14.
        for (int index = 3; index <= 15 && rest >> field; ++index)
        {
            if (index == 14)
                utime = std::atoll (field.c_str());
            else if (index == 15)
                stime = std::atoll (field.c_str());
        }

        return static_cast<double> (utime + stime) * 1000.0 / static_cast<double> (::sysconf (_SC_CLK_TCK));
    }

    // Of one thread, from /proc/self/task/<tid>/schedstat: nanoseconds spent
    // running, and waiting runnable for a processor (the machine's delay,
    // not the thread's own work).
    struct SchedulerTimes
    {
        long long runningNs = 0;
        long long waitingNs = 0;
    };

    inline SchedulerTimes schedulerTimesOf (int tid)
    {
        std::ifstream file ("/proc/self/task/" + std::to_string (tid) + "/schedstat");
        SchedulerTimes times;
        file >> times.runningNs >> times.waitingNs;
        return times;
    }

    // CPU time of the whole process, threads that have ended included, in ms.
    inline double processCpuMs()
    {
        rusage usage {};
        ::getrusage (RUSAGE_SELF, &usage);

        const auto ms = [] (const timeval& t) { return static_cast<double> (t.tv_sec) * 1000.0 + static_cast<double> (t.tv_usec) / 1000.0; };
        return ms (usage.ru_utime) + ms (usage.ru_stime);
    }

    // CPU time of the calling thread, in ms.
    inline double callingThreadCpuMs()
    {
        rusage usage {};
        ::getrusage (RUSAGE_THREAD, &usage);

        const auto ms = [] (const timeval& t) { return static_cast<double> (t.tv_sec) * 1000.0 + static_cast<double> (t.tv_usec) / 1000.0; };
        return ms (usage.ru_utime) + ms (usage.ru_stime);
    }

    //==============================================================================
    // Runs the message loop for `durationMs`, sleeping while no message is
    // due (the test support's pump looks every millisecond, which costs CPU
    // time of its own). Something must post now and then for it to return
    // on time: the instances' timers do.
    inline void pumpSleeping (int durationMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (durationMs);

        while (Clock::now() < deadline)
            juce::dispatchNextMessageOnSystemQueue (false);
    }

    //==============================================================================
    // Where the message thread is while it holds up the queue: a signal
    // handler takes its stack, raw, and the program prints it afterwards.
    class MessageThreadSampler
    {
    public:
        static constexpr int maximumSamples = 16;
        static constexpr int maximumFrames = 48;

        static void install()
        {
            // backtrace() loads its unwinder on first use, which is not for a signal handler.
            void* warmUp[4];
            ::backtrace (warmUp, 4);

            thread() = ::pthread_self();
            struct sigaction action {};
            action.sa_handler = &handle;
            sigemptyset (&action.sa_mask);
            action.sa_flags = SA_RESTART;
            ::sigaction (SIGUSR2, &action, nullptr);
        }

        // Any thread: asks for one sample, with what it is about.
        static void request (long long tag)
        {
            auto& state = samples();

            if (state.taken.load() < maximumSamples)
            {
                state.nextTag = tag;
                ::pthread_kill (thread(), SIGUSR2);
            }
        }

        struct Sample
        {
            long long tag = 0;
            std::vector<std::string> frames;
        };

        static std::vector<Sample> taken()
        {
            std::vector<Sample> result;
            auto& state = samples();

            for (int i = 0; i < std::min (state.taken.load(), maximumSamples); ++i)
            {
                Sample sample;
                sample.tag = state.tags[i];

                if (auto** symbols = ::backtrace_symbols (state.frames[i], state.depth[i]))
                {
                    // Frame 0 and 1 are the handler and the signal trampoline.
                    for (int f = 2; f < state.depth[i]; ++f)
                        sample.frames.push_back (demangled (symbols[f]));

                    std::free (symbols);
                }

                symbolise (sample.frames);
                result.push_back (std::move (sample));
            }

            return result;
        }

        // Frames without a name ("module(+0x1234) [...]": the product's
        // symbols are hidden) are named by addr2line from the debug information.
        static void symbolise (std::vector<std::string>& frames)
        {
            std::map<std::string, std::vector<size_t>> byModule;

            for (size_t f = 0; f < frames.size(); ++f)
            {
                const auto& frame = frames[f];
                const auto open = frame.find ("(+0x");

                if (open != std::string::npos && frame.find (')', open) != std::string::npos)
                    byModule[frame.substr (0, open)].push_back (f);
            }

            for (const auto& [module, indexes] : byModule)
            {
                std::string command = "addr2line -f -C -e '" + module + "'";

                for (auto f : indexes)
                {
                    const auto open = frames[f].find ("(+") + 2;
                    command += " " + frames[f].substr (open, frames[f].find (')', open) - open);
                }

                auto* pipe = ::popen (command.c_str(), "r");

                if (pipe == nullptr)
                    continue;

                char line[4096];

                for (auto f : indexes)
                {
                    std::string function, place;

                    if (std::fgets (line, sizeof (line), pipe) != nullptr)
                        function = line;

                    if (std::fgets (line, sizeof (line), pipe) != nullptr)
                        place = line;

                    const auto trim = [] (std::string text)
                    {
                        while (! text.empty() && (text.back() == '\n' || text.back() == '\r'))
                            text.pop_back();

                        return text;
                    };

                    function = trim (function);
                    place = trim (place);

                    if (const auto slash = place.rfind ('/'); slash != std::string::npos)
                        place = place.substr (slash + 1);

                    if (! function.empty() && function != "??")
                        frames[f] = (function.size() > 160 ? function.substr (0, 160) + "..." : function) + "  (" + place + ")";
                }

                ::pclose (pipe);
            }
        }

    private:
        struct State
        {
            std::atomic<int> taken { 0 };
            std::atomic<long long> nextTag { 0 };
            long long tags[maximumSamples] {};
            int depth[maximumSamples] {};
            void* frames[maximumSamples][maximumFrames] {};
        };

        static State& samples()
        {
            static State state;
            return state;
        }

        static pthread_t& thread()
        {
            static pthread_t main {};
            return main;
        }

        static void handle (int)
        {
            auto& state = samples();
            const int index = state.taken.load();

            if (index >= maximumSamples)
                return;

            state.depth[index] = ::backtrace (state.frames[index], maximumFrames);
            state.tags[index] = state.nextTag.load();
            state.taken = index + 1;
        }

        // "module(mangled+0x12) [0x...]" -> "demangled+0x12"
        static std::string demangled (const char* symbol)
        {
            std::string text (symbol);
            const auto open = text.find ('(');
            const auto plus = text.find ('+', open);

            if (open == std::string::npos || plus == std::string::npos || plus == open + 1)
                return text;

            int status = 0;
            const auto mangled = text.substr (open + 1, plus - open - 1);
            char* readable = abi::__cxa_demangle (mangled.c_str(), nullptr, nullptr, &status);
            std::string name = status == 0 && readable != nullptr ? readable : mangled;
            std::free (readable);

            constexpr size_t longest = 160;
            return name.size() > longest ? name.substr (0, longest) + "..." : name;
        }
    };

    //==============================================================================
    // How long a message waits before the message thread runs it. A thread
    // of its own posts one every 2 ms; the longest wait seen while measuring
    // is the longest time the message thread was held by anything. Programs
    // that use it only ever wait by running the message loop, and keep
    // their own work on that thread short.
    class MessageThreadWatch
    {
    public:
        struct Hold
        {
            double ms = 0.0;            // how long the message waited
            double waitingForCpuMs = 0.0; // of which the message thread was ready but had no processor
            double atSeconds = 0.0;     // when the held message finally ran, from the watch's start
            std::string during;         // the label set last before it ran
            long long message = 0;      // its number; a stack sample taken while it waited carries it

            // The time the message thread spent in this program's and the
            // product's code (or waiting in it) rather than for the machine.
            double heldByCodeMs() const { return std::max (0.0, ms - waitingForCpuMs); }
        };

        // `sampleAfterMs` > 0: a message that has waited that long has the
        // message thread's stack sampled (MessageThreadSampler::install first).
        explicit MessageThreadWatch (double boundMs, double sampleAfterMs = 0.0) : bound (boundMs)
        {
            shared->start = Clock::now();
            shared->bound = boundMs;
            shared->messageThreadId = static_cast<int> (::gettid());

            poster = std::thread ([shared = shared, sampleAfterMs]
            {
                long long sequence = 0;
                long long sampledSequence = -1;

                while (! shared->stop)
                {
                    const auto posted = Clock::now();
                    const auto epoch = shared->epoch.load();
                    const auto scheduler = schedulerTimesOf (shared->messageThreadId);
                    const auto number = ++sequence;
                    shared->posted[(size_t) (number % ring)] = posted;

                    juce::MessageManager::callAsync ([shared, posted, epoch, scheduler, number]
                    {
                        shared->ranSequence = number;

                        if (! shared->measuring || epoch != shared->epoch.load())
                            return;

                        const auto ranAt = Clock::now();
                        const auto waited = msBetween (posted, ranAt);
                        const auto nowScheduler = schedulerTimesOf (shared->messageThreadId);
                        const auto waitingMs = static_cast<double> (nowScheduler.waitingNs - scheduler.waitingNs) / 1.0e6;

                        Hold hold { waited, waitingMs, msBetween (shared->start, ranAt) / 1000.0, shared->label, number };

                        ++shared->timed;
                        shared->overBound += hold.heldByCodeMs() > shared->bound ? 1 : 0;
                        shared->note (std::move (hold));
                    });

                    // The oldest message not run yet has waited long: where is the message thread?
                    if (sampleAfterMs > 0.0 && shared->measuring)
                    {
                        const auto oldest = shared->ranSequence.load() + 1;

                        if (oldest < number && oldest > sampledSequence && number - oldest < ring
                            && msBetween (shared->posted[(size_t) (oldest % ring)], Clock::now()) > sampleAfterMs)
                        {
                            sampledSequence = oldest;
                            MessageThreadSampler::request (oldest);
                        }
                    }

                    std::this_thread::sleep_for (std::chrono::milliseconds (2));
                }
            });
        }

        ~MessageThreadWatch()
        {
            shared->stop = true;
            poster.join();
        }

        // Message thread. Messages posted before a change do not count.
        void measure (bool on)
        {
            ++shared->epoch;
            shared->measuring = on;
        }

        // Message thread: what this program is doing now, to name the holds.
        void setLabel (std::string text) { shared->label = std::move (text); }

        long numTimed() const { return shared->timed; }
        long numOverBound() const { return shared->overBound; }
        double boundMs() const { return bound; }

        // The longest holds by our code, longest first. Message thread.
        const std::vector<Hold>& longest() const { return shared->top; }
        double longestByCodeMs() const { return shared->top.empty() ? 0.0 : shared->top.front().heldByCodeMs(); }
        double longestWallMs() const { return shared->longestWall; }

    private:
        static constexpr long long ring = 4096;

        struct Shared
        {
            std::atomic<bool> stop { false };
            std::atomic<bool> measuring { false };
            std::atomic<int> epoch { 0 };
            Clock::time_point start;
            double bound = 0.0;
            int messageThreadId = 0;

            // Poster thread writes, message thread reads the sequence.
            std::atomic<long long> ranSequence { 0 };
            std::vector<Clock::time_point> posted = std::vector<Clock::time_point> ((size_t) ring);

            // Message thread only.
            long timed = 0;
            long overBound = 0;
            double longestWall = 0.0;
            std::string label;
            std::vector<Hold> top;

            void note (Hold hold)
            {
                constexpr size_t kept = 5;
                longestWall = std::max (longestWall, hold.ms);

                if (top.size() == kept && hold.heldByCodeMs() <= top.back().heldByCodeMs())
                    return;

                top.push_back (std::move (hold));
                std::sort (top.begin(), top.end(), [] (const Hold& a, const Hold& b) { return a.heldByCodeMs() > b.heldByCodeMs(); });

                if (top.size() > kept)
                    top.pop_back();
            }
        };

        const double bound;
        std::shared_ptr<Shared> shared = std::make_shared<Shared>();
        std::thread poster;
    };
} // namespace BenchmarkSupport
