/*
 * Runs a unit's HTTP listener and its open connections. sync opens or closes the listener to match
 * the model. prepare removes closed connections and registers the listener unless the fault mode
 * bars accepting or 256 connections are open. It then lets each connection register its own socket
 * and deadline, and onTime passes the wake on to every connection. acceptPending takes waiting
 * connections until none remain or the cap is reached.
 */
#include "HttpEndpoint.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace simunit
{
    namespace
    {
        constexpr int listenBacklog = 16;
        constexpr std::size_t maximumConnections = 256;
    } // namespace

    HttpEndpoint::HttpEndpoint (UnitModel& unitModel, EventLog& eventLog)
        : model (unitModel), log (eventLog)
    {
    }

    bool HttpEndpoint::sync (std::string& error)
    {
        // In refuse mode the listener is closed, so connects to the port find no listener. Open
        // connections are not touched here; closeConnections ends them.
        const bool wanted = model.up() && model.httpFault.mode != HttpFault::refuse;

        if (! wanted)
        {
            listener.reset();
            return true;
        }

        if (listener.valid())
            return true;

        listener = openListener (model.address(), static_cast<std::uint16_t> (model.httpPort()), listenBacklog, error);
        return listener.valid();
    }

    // Each connection logs its close with the given reason before all are destroyed.
    void HttpEndpoint::closeConnections (const std::string& reason)
    {
        for (auto& connection : connections)
            connection->close (reason);

        connections.clear();
    }

    // Closed connections are destroyed here, before any callback of this pass is registered, so no
    // registered callback refers to a destroyed connection.
    void HttpEndpoint::prepare (PollSet& set, Micros now)
    {
        connections.erase (std::remove_if (connections.begin(), connections.end(),
                                           [] (const auto& c) { return c->closed(); }),
                           connections.end());

        // With "no-accept" the kernel still completes connections into the
        // backlog; they just never get served.
        if (listener.valid() && model.httpFault.mode != HttpFault::noAccept
            && connections.size() < maximumConnections)
            set.add (listener.get(), POLLIN, [this] (short) { acceptPending (nowMicros()); });

        for (auto& connection : connections)
            connection->prepare (set, now);
    }

    void HttpEndpoint::onTime (Micros now)
    {
        for (auto& connection : connections)
            connection->onTime (now);
    }

    void HttpEndpoint::acceptPending (Micros now)
    {
        // EAGAIN, EINTR and ECONNABORTED end the loop quietly; any other accept failure is logged
        // and also ends it.
        while (connections.size() < maximumConnections)
        {
            sockaddr_in peer {};
            socklen_t length = sizeof (peer);
            Fd accepted (::accept4 (listener.get(), reinterpret_cast<sockaddr*> (&peer), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));

            if (! accepted.valid())
            {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                    log.emit (model.name(), "error", "",
                              JsonObject().add ("what", "accept").add ("reason", errnoText (errno)));

                return;
            }

            connections.push_back (std::make_unique<HttpConnection> (std::move (accepted), peer, model, log, now));
        }
    }
} // namespace simunit
