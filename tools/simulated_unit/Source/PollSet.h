#pragma once

#include "Clock.h"

#include <functional>
#include <limits>
#include <poll.h>
#include <vector>

namespace simunit
{
    // What one pass of the event loop waits for: descriptors with their
    // handlers, and the earliest moment some timer is due.
    class PollSet
    {
    public:
        using Handler = std::function<void (short revents)>;

        void clear()
        {
            fds.clear();
            handlers.clear();
            deadline = std::numeric_limits<Micros>::max();
        }

        void add (int fd, short events, Handler handler)
        {
            fds.push_back ({ fd, events, 0 });
            handlers.push_back (std::move (handler));
        }

        void wakeAt (Micros when)
        {
            if (when < deadline)
                deadline = when;
        }

        Micros earliestDeadline() const { return deadline; }
        std::vector<pollfd>& descriptors() { return fds; }

        // Runs the handler of every descriptor that reported something, in
        // the order they were added.
        void dispatch()
        {
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents != 0)
                    handlers[i] (fds[i].revents);
        }

    private:
        std::vector<pollfd> fds;
        std::vector<Handler> handlers;
        Micros deadline = std::numeric_limits<Micros>::max();
    };
} // namespace simunit
