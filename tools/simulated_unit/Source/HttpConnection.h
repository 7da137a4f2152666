#pragma once

#include "Clock.h"
#include "EventLog.h"
#include "Net.h"
#include "PollSet.h"
#include "UnitModel.h"

#include <string>

namespace simunit
{
    // One accepted connection of a unit's web server: reads one request,
    // answers it as the unit's state and faults say, then closes.
    class HttpConnection
    {
    public:
        HttpConnection (Fd socket, const sockaddr_in& peer, UnitModel& model, EventLog& log, Micros now);

        void prepare (PollSet& set, Micros now);
        void onTime (Micros now);

        bool closed() const { return phase == Phase::closed; }
        void close (const std::string& reason) { finish (reason, false); }

    private:
        enum class Phase { reading, sending, awaitingReset, draining, silent, closed };

        void readRequest (Micros now);
        void handleRequest (Micros now);
        void planReply (const std::string& reply, HttpFault fault, Micros now);
        void sendSome (Micros now);
        void drain();
        void finish (const std::string& reason, bool withReset);

        Fd socket;
        std::string peerText;
        UnitModel& model;
        EventLog& log;

        Phase phase = Phase::reading;
        Micros deadline = 0;
        std::string request;

        // What an endless reply keeps sending after its first part.
        enum class Endless { none, headerLines, body };

        std::string nextEndlessPiece();

        std::string outgoing;
        std::size_t sent = 0;
        std::size_t sentBefore = 0;   // bytes of earlier pieces of an endless reply
        std::size_t segmentBytes = 0; // 0: everything at once
        Micros segmentGap = 0;
        Micros nextSendAt = 0;
        bool resetWhenSent = false;

        Endless endless = Endless::none;
        std::size_t endlessPieceBytes = 0;
        Micros endlessGap = 0;        // 0: after the first part, hold the connection in silence
        Micros endlessUntil = 0;      // an endless reply ends here all the same
        std::size_t fillerSent = 0;
    };
} // namespace simunit
