#pragma once

#include "Clock.h"
#include "EventLog.h"
#include "Net.h"
#include "PollSet.h"
#include "UnitModel.h"

#include <string>

namespace simunit
{
    // Everything a unit sends on its own: the state stream to the product's
    // port and the announcements to UDP 50002. Both leave from one socket
    // bound to the unit's address, so the sender address is the unit's.
    class UdpSender
    {
    public:
        UdpSender (UnitModel& model, EventLog& log);

        bool sync (std::string& error);

        // The next state datagram / announcement goes out now.
        void restartStream (Micros now) { nextStream = now; }
        void restartAnnouncements (Micros now) { nextAnnouncement = now; }

        void prepare (PollSet& set, Micros now);
        void onTime (Micros now);

        // One datagram now, whatever the stream's settings: the current
        // state, or the given bytes. False when there is nowhere to send.
        bool sendStateOnce (std::string& error);
        bool sendRawOnce (const std::string& payload, std::string& error);
        bool announceOnce (std::string& error);

    private:
        bool streamActive() const;
        bool announcementsActive() const;
        bool send (const std::string& payload, const sockaddr_in& to, const char* event, bool logIt,
                   std::string& error);

        UnitModel& model;
        EventLog& log;
        Fd socket;
        Micros nextStream = 0;
        Micros nextAnnouncement = 0;
        int lastError = 0;
    };
} // namespace simunit
