#include "Discovery.h"

#include "WireFormats.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace simunit
{
    namespace
    {
        constexpr std::size_t datagramBuffer = 2048;
    } // namespace

    DiscoveryEndpoint::DiscoveryEndpoint (UnitModel& unitModel, EventLog& eventLog)
        : model (unitModel), log (eventLog)
    {
    }

    bool DiscoveryEndpoint::sync (std::string& error)
    {
        if (! model.up())
        {
            socket.reset();
            return true;
        }

        if (! socket.valid())
            socket = openUdpSocket (model.address(), static_cast<std::uint16_t> (discoveryPort), true, false, error);

        return socket.valid();
    }

    void DiscoveryEndpoint::prepare (PollSet& set)
    {
        if (socket.valid())
            set.add (socket.get(), POLLIN, [this] (short) { receive(); });
    }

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
            log.emit (model.name(), "error", peer,
                      JsonObject().add ("what", "discovery reply").add ("reason", errnoText (errno)));
        else
            log.emit (model.name(), "discovery_reply", peer, JsonObject().add ("data", reply));
    }

    BroadcastListener::BroadcastListener (EventLog& eventLog, Delivery delivery)
        : log (eventLog), deliver (std::move (delivery))
    {
    }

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
