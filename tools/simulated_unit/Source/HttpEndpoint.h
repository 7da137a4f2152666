#pragma once

#include "EventLog.h"
#include "HttpConnection.h"
#include "Net.h"
#include "PollSet.h"
#include "UnitModel.h"

#include <memory>
#include <string>
#include <vector>

namespace simunit
{
    // A unit's web server: the listening socket on address:httpPort and the
    // connections it accepted.
    class HttpEndpoint
    {
    public:
        HttpEndpoint (UnitModel& model, EventLog& log);

        // Opens or closes the listener to match the unit (up or down, the
        // "refuse" fault). Returns false with a reason when it cannot open.
        bool sync (std::string& error);

        // Ends every open connection, e.g. when the unit goes down.
        void closeConnections (const std::string& reason);

        void prepare (PollSet& set, Micros now);
        void onTime (Micros now);

        std::size_t openConnections() const { return connections.size(); }

    private:
        void acceptPending (Micros now);

        UnitModel& model;
        EventLog& log;
        Fd listener;
        std::vector<std::unique_ptr<HttpConnection>> connections;
    };
} // namespace simunit
