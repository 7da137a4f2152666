#pragma once

#include "Clock.h"
#include "EventLog.h"
#include "Net.h"
#include "PollSet.h"
#include "UnitModel.h"

#include <deque>
#include <functional>
#include <string>

namespace simunit
{
    // A unit's discovery responder: UDP address:4029. Requests sent to the
    // unit's own address arrive here; broadcasts arrive at the
    // BroadcastListener, which hands them to every unit they reach. Replies
    // always leave from address:4029, as from a real unit.
    class DiscoveryEndpoint
    {
    public:
        DiscoveryEndpoint (UnitModel& model, EventLog& log);

        bool sync (std::string& error);
        void prepare (PollSet& set, Micros now);
        void onTime (Micros now);

        void handleRequest (const std::string& payload, const sockaddr_in& from, bool broadcast, in_addr destination);

    private:
        // The further answers to one request, when the unit echoes them.
        struct Echo
        {
            sockaddr_in to {};
            std::string reply;
            int left = 0;
            int sent = 1;     // the first answer went out with the request
            Micros nextAt = 0;
        };

        void receive();
        void sendEchoes (Micros now);

        UnitModel& model;
        EventLog& log;
        Fd socket;
        std::deque<Echo> echoes;
    };

    // UDP 0.0.0.0:4029, shared (SO_REUSEADDR) with the units' own sockets and
    // with other simulators in the same network namespace. A socket bound to
    // one address never sees broadcasts; this one does.
    class BroadcastListener
    {
    public:
        // payload, sender, destination address, index of the receiving interface
        using Delivery = std::function<void (const std::string&, const sockaddr_in&, in_addr, int)>;

        BroadcastListener (EventLog& log, Delivery deliver);

        // Best effort: without it, units still answer requests sent to them.
        void open();
        void prepare (PollSet& set);

    private:
        void receive();

        EventLog& log;
        Delivery deliver;
        Fd socket;
    };
} // namespace simunit
