#pragma once

#include "Discovery.h"
#include "EventLog.h"
#include "HttpEndpoint.h"
#include "PollSet.h"
#include "UdpSender.h"
#include "UnitModel.h"

#include <string>

namespace simunit
{
    // One simulated unit: its state and the three ways it meets the
    // network. Endpoints refer to the model, so a Unit never moves.
    class Unit
    {
    public:
        Unit (UnitSettings settings, in_addr address, EventLog& log);

        Unit (const Unit&) = delete;
        Unit& operator= (const Unit&) = delete;

        // Opens or closes the sockets to match the model (up or down, the
        // web server's fault). False with a reason when a socket cannot open.
        bool sync (std::string& error);

        bool setUp (bool up, std::string& error);

        void prepare (PollSet& set, Micros now);
        void onTime (Micros now);

        UnitModel model;
        HttpEndpoint http;
        DiscoveryEndpoint discovery;
        UdpSender sender;

    private:
        EventLog& log;
    };
} // namespace simunit
