/*
 * Sends a unit's UDP traffic from one socket bound to the unit's address on a system-chosen port:
 * a periodic state stream, periodic announcements, and single datagrams on request. sync opens or
 * closes the socket to follow the unit's up state. prepare tells the poll set when the next send
 * is due, and onTime sends whatever has fallen due. Every datagram goes through send, which counts
 * and logs it.
 */
#include "UdpSender.h"

#include "WireFormats.h"

#include <cerrno>
#include <sys/socket.h>

namespace simunit
{
    namespace
    {
        // A loop that fell behind catches up by at most this much, and sends
        // at most this many datagrams in one pass.
        constexpr Micros maximumCatchUp = seconds (1);
        constexpr int maximumBurst = 10000;
    } // namespace

    UdpSender::UdpSender (UnitModel& unitModel, EventLog& eventLog)
        : model (unitModel), log (eventLog)
    {
    }

    bool UdpSender::sync (std::string& error)
    {
        if (! model.up())
        {
            // A down unit sends nothing, so its socket is closed and sync still succeeds.
            socket.reset();
            return true;
        }

        if (! socket.valid())
            socket = openUdpSocket (model.address(), 0, false, true, error);

        return socket.valid();
    }

    bool UdpSender::streamActive() const
    {
        return socket.valid() && model.streaming() && ! model.noStreamFault && model.streamTarget().has_value();
    }

    bool UdpSender::announcementsActive() const
    {
        return socket.valid() && model.announcing() && model.announcePeriodMs() > 0;
    }

    void UdpSender::prepare (PollSet& set, Micros)
    {
        if (streamActive())
            set.wakeAt (nextStream);

        if (announcementsActive())
            set.wakeAt (nextAnnouncement);
    }

    void UdpSender::onTime (Micros now)
    {
        if (! streamActive())
        {
            // While the stream is inactive, its deadline follows the clock, so the first datagram
            // goes out as soon as the stream starts.
            nextStream = now;
        }
        else
        {
            // Example: with period 10 ms, nextStream 100 ms and now 135 ms, datagrams go out for
            // 100, 110, 120 and 130, leaving nextStream at 140. When the loop is more than one
            // second behind, the backlog is dropped and a single datagram is sent now.
            if (now - nextStream > maximumCatchUp)
                nextStream = now;

            const auto target = *model.streamTarget();
            const auto period = model.streamPeriod();
            std::string error;

            for (int sent = 0; nextStream <= now && sent < maximumBurst; ++sent)
            {
                send (model.statePayload(), target, "stream_sent", log.logsStreamDatagrams(), error);
                nextStream += period;
            }
        }

        if (! announcementsActive())
        {
            nextAnnouncement = now;
        }
        else if (nextAnnouncement <= now)
        {
            std::string error;
            announceOnce (error);
            // The next announcement is timed from now rather than from the missed deadline, so a
            // late loop never sends a burst of them.
            nextAnnouncement = now + millis (model.announcePeriodMs());
        }
    }

    bool UdpSender::sendStateOnce (std::string& error)
    {
        return sendRawOnce (model.statePayload(), error);
    }

    bool UdpSender::sendRawOnce (const std::string& payload, std::string& error)
    {
        const auto target = model.streamTarget();

        if (! socket.valid() || ! target.has_value())
        {
            error = "unit is down or has no stream target";
            return false;
        }

        return send (payload, *target, "datagram_sent", true, error);
    }

    bool UdpSender::announceOnce (std::string& error)
    {
        if (! socket.valid())
        {
            error = "unit is down";
            return false;
        }

        if (! send (announcement (model.reportedSerial()), model.announceTarget(), "announce_sent", true, error))
            return false;

        ++model.counters.announcementsSent;
        return true;
    }

    bool UdpSender::send (const std::string& payload, const sockaddr_in& to, const char* event, bool logIt,
                          std::string& error)
    {
        const ssize_t sent = ::sendto (socket.get(), payload.data(), payload.size(), MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*> (&to), sizeof (to));

        if (sent < 0)
        {
            error = errnoText (errno);

            // One line per kind of failure, not one per datagram.
            if (errno != lastError)
                log.emit (model.name(), "error", endpointText (to),
                          JsonObject().add ("what", event).add ("reason", error));

            // The next successful send clears lastError, so a failure that comes back after a
            // recovery is logged again.
            lastError = errno;
            return false;
        }

        lastError = 0;

        // Only stream and single datagrams count toward datagramsSent; announcements are counted
        // in announceOnce.
        if (event == std::string ("stream_sent") || event == std::string ("datagram_sent"))
            ++model.counters.datagramsSent;

        if (logIt)
            log.emit (model.name(), event, endpointText (to), JsonObject().add ("data", payload));

        return true;
    }
} // namespace simunit
