/*
 * Answers UDP discovery requests for one simulated unit, and picks up broadcast requests for all
 * units. DiscoveryEndpoint keeps its socket in step with the model through sync and registers the
 * socket and each pending echo's due time with the PollSet in prepare. handleRequest answers a
 * matching request once and queues further copies of the reply, which onTime sends spaced by the
 * model's echo gap. BroadcastListener reads requests on a wildcard-bound socket and learns each
 * datagram's destination address and interface from IP_PKTINFO. It passes every datagram to its
 * Delivery callback, which can route it to units' handleRequest. Each readiness reads at most 64
 * datagrams.
 */
#include "Discovery.h"

#include "WireFormats.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace simunit
{
    namespace
    {
        constexpr std::size_t datagramBuffer = 2048;

        // Requests whose echoes are still going out; further requests are
        // answered once, so a flood of requests cannot grow the queue.
        constexpr std::size_t maximumEchoedRequests = 64;

        // Echoes sent in one pass of the loop, so that other units and the
        // command channel are served meanwhile.
        constexpr int maximumEchoesPerPass = 2000;
    } // namespace

    DiscoveryEndpoint::DiscoveryEndpoint (UnitModel& unitModel, EventLog& eventLog)
        : model (unitModel), log (eventLog)
    {
    }

    // A down unit is not an error: its socket and queued echoes are dropped and true is returned.
    // While up, the socket is opened only when missing, so calling this on every pass keeps the
    // same socket; false, with openUdpSocket's reason, when it cannot be opened.
    bool DiscoveryEndpoint::sync (std::string& error)
    {
        if (! model.up())
        {
            socket.reset();
            echoes.clear();
            return true;
        }

        if (! socket.valid())
            socket = openUdpSocket (model.address(), static_cast<std::uint16_t> (discoveryPort), true, false, error);

        return socket.valid();
    }

    // Each queued echo asks for a wake at its next due time, so onTime runs when a copy falls due
    // even with no traffic.
    void DiscoveryEndpoint::prepare (PollSet& set, Micros)
    {
        if (socket.valid())
            set.add (socket.get(), POLLIN, [this] (short) { receive(); });

        for (const auto& echo : echoes)
            set.wakeAt (echo.nextAt);
    }

    void DiscoveryEndpoint::onTime (Micros now)
    {
        sendEchoes (now);
    }

    // One budget is shared by all echoes in a pass. A copy is due when nextAt <= now, and nextAt
    // moves by the gap from its scheduled time, not from now, so a late pass catches up. With
    // echoGapMs 100 and the first answer at t, a pass at t+250ms sends the copies due at t+100 and
    // t+200 and leaves nextAt at t+300.
    void DiscoveryEndpoint::sendEchoes (Micros now)
    {
        int budget = maximumEchoesPerPass;

        for (auto& echo : echoes)
        {
            while (echo.left > 0 && echo.nextAt <= now && budget > 0 && socket.valid())
            {
                const ssize_t sent = ::sendto (socket.get(), echo.reply.data(), echo.reply.size(), MSG_NOSIGNAL,
                                               reinterpret_cast<const sockaddr*> (&echo.to), sizeof (echo.to));

                // A full send buffer: the same echo again on the next pass.
                if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
                    break;

                // A send that failed for any other reason still uses up a copy and budget, so a
                // lasting error cannot be retried forever.
                --echo.left;
                --budget;
                echo.nextAt += millis (model.echoGapMs);

                if (sent < 0)
                    log.emit (model.name(), "error", endpointText (echo.to),
                              JsonObject().add ("what", "discovery echo").add ("reason", errnoText (errno)));
                else
                    log.emit (model.name(), "discovery_echo", endpointText (echo.to),
                              JsonObject().add ("repeat", ++echo.sent));
            }
        }

        // Only echoes with no copies left go; those stopped by the budget or a full send buffer
        // stay queued and resume on the next pass.
        echoes.erase (std::remove_if (echoes.begin(), echoes.end(), [] (const Echo& e) { return e.left <= 0; }),
                      echoes.end());
    }

    // Any recvfrom failure ends the loop. A datagram longer than the buffer is cut to 2048 bytes,
    // as recvfrom does for UDP. Requests here are marked as not broadcast and addressed to the
    // unit's own address.
    void DiscoveryEndpoint::receive()
    {
        // Bounded: a flood of requests cannot starve the rest of the loop.
        for (int i = 0; i < 64; ++i)
        {
            char buffer[datagramBuffer];
            sockaddr_in from {};
            socklen_t length = sizeof (from);
            const ssize_t received = ::recvfrom (socket.get(), buffer, sizeof (buffer), 0,
                                                 reinterpret_cast<sockaddr*> (&from), &length);

            if (received < 0)
                return;

            handleRequest (std::string (buffer, static_cast<std::size_t> (received)), from, false, model.address());
        }
    }

    // Every request is counted and logged, answered or not. It is answered only when the model has
    // discovery on, the payload matches discoveryRequest exactly and the socket is open; a
    // broadcast can be handed in while the unit's socket is closed. The reply leaves from this
    // unit's socket.
    void DiscoveryEndpoint::handleRequest (const std::string& payload, const sockaddr_in& from, bool broadcast,
                                           in_addr destination)
    {
        ++model.counters.discoveryRequests;

        const bool answered = model.discovery() && payload == discoveryRequest && socket.valid();
        const auto peer = endpointText (from);

        log.emit (model.name(), "discovery_request", peer,
                  JsonObject().add ("data", payload)
                              .add ("broadcast", broadcast)
                              .add ("to", ipText (destination))
                              .add ("answered", answered));

        if (! answered)
            return;

        const auto reply = model.discoveryAnswer();
        const ssize_t sent = ::sendto (socket.get(), reply.data(), reply.size(), MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*> (&from), sizeof (from));

        if (sent < 0)
        {
            log.emit (model.name(), "error", peer,
                      JsonObject().add ("what", "discovery reply").add ("reason", errnoText (errno)));
            return;
        }

        log.emit (model.name(), "discovery_reply", peer, JsonObject().add ("data", reply));

        // Copies are queued only when echoCount is above 1; echoCount 3 queues 2 more copies. With
        // 64 requests already queued, a request gets its single answer only. With a gap of 0 the
        // first copy is due at once, so the immediate sendEchoes sends them all in this call,
        // within the budget.
        if (model.echoCount > 1 && echoes.size() < maximumEchoedRequests)
        {
            const auto now = nowMicros();
            echoes.push_back ({ from, reply, model.echoCount - 1, 1, now + millis (model.echoGapMs) });
            sendEchoes (now);
        }
    }

    BroadcastListener::BroadcastListener (EventLog& eventLog, Delivery delivery)
        : log (eventLog), deliver (std::move (delivery))
    {
    }

    // IP_PKTINFO is what lets receive learn the destination address and interface. If the bind or
    // the option fails, the socket is dropped and a warning is logged, and prepare then registers
    // nothing. The reason is openUdpSocket's text when it gave one, else errno from setsockopt.
    void BroadcastListener::open()
    {
        std::string error;
        in_addr any {};
        any.s_addr = htonl (INADDR_ANY);
        socket = openUdpSocket (any, static_cast<std::uint16_t> (discoveryPort), true, true, error);

        const int on = 1;

        if (! socket.valid() || ::setsockopt (socket.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof (on)) != 0)
        {
            socket.reset();
            log.emit ("", "warning", "", JsonObject().add ("what", "broadcast discovery unavailable")
                                                     .add ("reason", error.empty() ? errnoText (errno) : error));
        }
    }

    void BroadcastListener::prepare (PollSet& set)
    {
        if (socket.valid())
            set.add (socket.get(), POLLIN, [this] (short) { receive(); });
    }

    // The ancillary data for IP_PKTINFO lands in the control buffer.
    void BroadcastListener::receive()
    {
        for (int i = 0; i < 64; ++i)
        {
            char buffer[datagramBuffer];
            char control[256];
            sockaddr_in from {};
            iovec part { buffer, sizeof (buffer) };

            msghdr message {};
            message.msg_name = &from;
            message.msg_namelen = sizeof (from);
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof (control);

            const ssize_t received = ::recvmsg (socket.get(), &message, 0);

            if (received < 0)
                return;

            in_addr destination {};
            int interfaceIndex = 0;

            for (auto* header = CMSG_FIRSTHDR (&message); header != nullptr; header = CMSG_NXTHDR (&message, header))
            {
                if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO)
                {
                    in_pktinfo info {};
                    std::memcpy (&info, CMSG_DATA (header), sizeof (info));
                    destination = info.ipi_addr;
                    interfaceIndex = info.ipi_ifindex;
                }
            }

            deliver (std::string (buffer, static_cast<std::size_t> (received)), from, destination, interfaceIndex);
        }
    }
} // namespace simunit
