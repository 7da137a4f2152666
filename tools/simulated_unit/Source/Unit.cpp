/*
 * Ties one unit's model to its HTTP, discovery and UDP sender endpoints, which all share that
 * model and the event log. Each call on the unit passes to the three endpoints in the same order:
 * HTTP, discovery, then sender.
 */
#include "Unit.h"

namespace simunit
{
    Unit::Unit (UnitSettings settings, in_addr address, EventLog& eventLog)
        : model (std::move (settings), address),
          http (model, eventLog),
          discovery (model, eventLog),
          sender (model, eventLog),
          log (eventLog)
    {
    }

    bool Unit::sync (std::string& error)
    {
        // Short-circuits, so the first endpoint that fails stops the rest and its reason stays in
        // error.
        return http.sync (error) && discovery.sync (error) && sender.sync (error);
    }

    bool Unit::setUp (bool up, std::string& error)
    {
        model.setUp (up);

        // Open connections are closed before sync, so none outlives a unit going down.
        if (! up)
            http.closeConnections ("unit down");

        const bool ok = sync (error);
        log.emit (model.name(), up ? "unit_up" : "unit_down", "", JsonObject().add ("ok", ok).add ("error", error));

        const auto now = nowMicros();
        sender.restartStream (now);
        sender.restartAnnouncements (now);
        return ok;
    }

    void Unit::prepare (PollSet& set, Micros now)
    {
        http.prepare (set, now);
        discovery.prepare (set, now);
        sender.prepare (set, now);
    }

    void Unit::onTime (Micros now)
    {
        http.onTime (now);
        discovery.onTime (now);
        sender.onTime (now);
    }
} // namespace simunit
