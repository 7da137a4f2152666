/*
 * Runs one HTTP exchange as a state machine driven by PollSet callbacks and one deadline. The
 * phase goes from reading to sending, then to draining or awaitingReset, then to closed. Faults
 * that never answer go to silent, and so do endless replies with no gap. prepare registers the
 * socket for what the current phase waits on, plus a wake at the deadline. onTime closes the
 * connection once the deadline passes, with a reason that depends on the phase. planReply shapes
 * the outgoing bytes by the unit's fault mode, sendSome writes them at the planned pace, and
 * finish is the one way out.
 */
#include "HttpConnection.h"

#include <algorithm>
#include <cerrno>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simunit
{
    namespace
    {
        constexpr std::size_t maximumRequestBytes = 16384;
        constexpr Micros requestTimeout = seconds (10);
        constexpr Micros sendStallTimeout = seconds (30);
        constexpr Micros pauseBeforeReset = millis (50);
        constexpr Micros drainTimeout = seconds (2);
        constexpr Micros silentHold = seconds (120);

        // Builds a JSON array of two-string arrays: pairs ("a","1") and ("b","2") give
        // [["a","1"],["b","2"]].
        std::string jsonPairs (const KnobOutcome& knob)
        {
            std::string text = "[";

            for (std::size_t i = 0; i < knob.pairs.size(); ++i)
                text += (i > 0 ? "," : "") + std::string ("[") + jsonQuote (knob.pairs[i].first) + ","
                      + jsonQuote (knob.pairs[i].second) + "]";

            return text + "]";
        }

        std::string jsonInts (const std::vector<int>& values)
        {
            std::string text = "[";

            for (std::size_t i = 0; i < values.size(); ++i)
                text += (i > 0 ? "," : "") + std::to_string (values[i]);

            return text + "]";
        }
    } // namespace

    // The deadline starts at accept, so a client that never completes a request is closed after
    // requestTimeout.
    HttpConnection::HttpConnection (Fd accepted, const sockaddr_in& peer, UnitModel& unitModel, EventLog& eventLog,
                                    Micros now)
        : socket (std::move (accepted)),
          peerText (endpointText (peer)),
          model (unitModel),
          log (eventLog),
          deadline (now + requestTimeout)
    {
        model.noteClient (peer.sin_addr);
        log.emit (model.name(), "http_accept", peerText);
    }

    // While a pacing gap is pending, the sending phase waits for the time, not for writability, so
    // the gap holds even when the socket could take more. awaitingReset waits only for its
    // deadline.
    void HttpConnection::prepare (PollSet& set, Micros now)
    {
        switch (phase)
        {
            case Phase::reading:
                set.add (socket.get(), POLLIN, [this] (short) { readRequest (nowMicros()); });
                break;

            case Phase::sending:
                if (now >= nextSendAt)
                    set.add (socket.get(), POLLOUT, [this] (short) { sendSome (nowMicros()); });
                else
                    set.wakeAt (nextSendAt);
                break;

            case Phase::draining:
            case Phase::silent:
                set.add (socket.get(), POLLIN, [this] (short) { drain(); });
                break;

            case Phase::awaitingReset:
            case Phase::closed:
                break;
        }

        if (phase != Phase::closed)
            set.wakeAt (deadline);
    }

    // The deadline means something different in each phase. In sending it marks either the end of
    // an endless reply or a stall. In awaitingReset it is the pause before the reset, so passing
    // it sends the reset.
    void HttpConnection::onTime (Micros now)
    {
        if (phase == Phase::closed || now < deadline)
            return;

        switch (phase)
        {
            case Phase::reading:       finish ("request timeout", false); break;
            case Phase::sending:
                finish (endless != Endless::none && now >= endlessUntil ? "endless reply ended" : "send stalled", false);
                break;
            case Phase::awaitingReset: finish ("reset", true); break;
            case Phase::draining:      finish ("closed", false); break;
            case Phase::silent:        finish ("silent hold ended", false); break;
            case Phase::closed:        break;
        }
    }

    // Transient receive errors leave the connection reading. Bytes pile up in request until a
    // blank line shows up. The size limit is checked only while no blank line has arrived, so a
    // 20000-byte header with no blank line is closed by the first read that takes it past 16384.
    void HttpConnection::readRequest (Micros now)
    {
        char buffer[4096];
        const ssize_t received = ::recv (socket.get(), buffer, sizeof (buffer), 0);

        if (received < 0)
        {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                finish ("receive failed: " + errnoText (errno), false);

            return;
        }

        if (received == 0)
        {
            if (! request.empty())
                log.emit (model.name(), "http_incomplete", peerText, JsonObject().add ("data", request));

            finish ("peer closed before a whole request", false);
            return;
        }

        request.append (buffer, static_cast<std::size_t> (received));

        if (request.find ("\r\n\r\n") != std::string::npos)
            handleRequest (now);
        else if (request.size() > maximumRequestBytes)
        {
            log.emit (model.name(), "http_incomplete", peerText, JsonObject().add ("data", request));
            finish ("request too long", false);
        }
    }

    // Only the request line is parsed, split at spaces: "GET /knob?x=1 HTTP/1.1" gives method GET,
    // target /knob?x=1, path /knob and query x=1. A line with no space is all method, with an
    // empty target; anything after the headers is ignored.
    void HttpConnection::handleRequest (Micros now)
    {
        const auto lineEnd = request.find ("\r\n");
        const std::string line = request.substr (0, lineEnd);

        const auto firstSpace = line.find (' ');
        const auto secondSpace = firstSpace == std::string::npos ? std::string::npos : line.find (' ', firstSpace + 1);
        const std::string method = line.substr (0, firstSpace);
        const std::string target = firstSpace == std::string::npos
                                     ? std::string()
                                     : line.substr (firstSpace + 1, secondSpace == std::string::npos
                                                                       ? std::string::npos
                                                                       : secondSpace - firstSpace - 1);
        const auto question = target.find ('?');
        const std::string path = target.substr (0, question);
        const std::string query = question == std::string::npos ? std::string() : target.substr (question + 1);

        ++model.counters.httpRequests;
        log.emit (model.name(), "http_request", peerText,
                  JsonObject().add ("line", line).add ("method", method).add ("target", target)
                              .add ("path", path).add ("data", request));

        // A silent fault sends nothing and holds the connection for silentHold, with drain
        // discarding whatever the client sends.
        const auto fault = model.faultFor (path);

        if (fault == HttpFault::silent)
        {
            log.emit (model.name(), "http_silent", peerText, JsonObject().add ("path", path));
            phase = Phase::silent;
            deadline = now + silentHold;
            return;
        }

        KnobOutcome knob;
        const std::string reply = model.replyFor (path, query, &knob);

        // The knob outcome that replyFor filled in is logged unless the fault replaces the reply
        // with notFound or serverError.
        if (path == "/knob" && fault != HttpFault::notFound && fault != HttpFault::serverError)
            log.emit (model.name(), "knob", peerText,
                      JsonObject().add ("query", query)
                                  .addRaw ("pairs", jsonPairs (knob))
                                  .addRaw ("applied", jsonInts (knob.applied))
                                  .addRaw ("ignored", jsonInts (knob.ignored))
                                  .add ("malformed", knob.malformed));

        planReply (reply, fault, now);

        // The status comes from the full reply, while length and data show the bytes that
        // planReply left to go out.
        log.emit (model.name(), "http_reply", peerText,
                  JsonObject().add ("path", path)
                              .add ("status", statusOf (reply))
                              .add ("fault", faultName (fault))
                              .add ("length", outgoing.size())
                              .add ("data", outgoing));

        sendSome (now);
    }

    // Only one fault branch can apply. shortPage keeps the first shortLength bytes, or the whole
    // reply if it is shorter. reset keeps resetAfter bytes, or half the reply when that is 0 (1000
    // bytes give 500), then resets. endlessHead sends only the status line and then filler header
    // lines. endlessBody sends a head promising more plus the body, then filler bodies. A piece
    // size of 0 still counts as 1 byte. Endless replies are not split by segmentBytes, so their
    // first part goes out at once.
    void HttpConnection::planReply (const std::string& reply, HttpFault fault, Micros now)
    {
        const auto& settings = model.httpFault;
        outgoing = reply;

        if (fault == HttpFault::shortPage)
            outgoing = reply.substr (0, settings.shortLength);

        if (fault == HttpFault::reset)
        {
            const auto keep = settings.resetAfter > 0 ? settings.resetAfter : reply.size() / 2;
            outgoing = reply.substr (0, keep);
            resetWhenSent = true;
        }

        if (fault == HttpFault::endlessHead || fault == HttpFault::endlessBody)
        {
            if (fault == HttpFault::endlessHead)
            {
                const auto statusEnd = reply.find ("\r\n");
                outgoing = reply.substr (0, statusEnd) + "\r\n";
                endless = Endless::headerLines;
            }
            else
            {
                outgoing = headPromisingMore (reply) + splitReply (reply).body;
                endless = Endless::body;
            }

            endlessPieceBytes = std::max<std::size_t> (1, settings.segmentBytes);
            endlessGap = millis (settings.segmentGapMs);
            endlessUntil = now + silentHold;

            const int on = 1;
            ::setsockopt (socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
        }

        if (fault == HttpFault::slow)
        {
            segmentBytes = std::max<std::size_t> (1, settings.segmentBytes);
            segmentGap = millis (settings.segmentGapMs);

            // Each segment must leave as its own TCP segment.
            const int on = 1;
            ::setsockopt (socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
        }

        phase = Phase::sending;
        nextSendAt = now;
        deadline = now + sendStallTimeout;
    }

    // Pacing sends one chunk per gap: with segmentBytes 10, a 200 ms gap and 35 bytes, chunks of
    // 10, 10, 10 and 5 leave at 0, 200, 400 and 600 ms. A short write also waits out the gap. The
    // stall deadline is pushed past each gap, so pacing alone never counts as a stall.
    void HttpConnection::sendSome (Micros now)
    {
        while (phase == Phase::sending && sent < outgoing.size())
        {
            const auto left = outgoing.size() - sent;
            const auto chunk = segmentBytes > 0 ? std::min (segmentBytes, left) : left;
            const ssize_t written = ::send (socket.get(), outgoing.data() + sent, chunk, MSG_NOSIGNAL);

            if (written < 0)
            {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return;

                finish ("send failed: " + errnoText (errno), false);
                return;
            }

            sent += static_cast<std::size_t> (written);
            deadline = now + sendStallTimeout;

            if (segmentBytes > 0 && sent < outgoing.size())
            {
                nextSendAt = now + segmentGap;
                deadline = nextSendAt + sendStallTimeout;
                return;
            }
        }

        if (phase != Phase::sending)
            return;

        // Once an endless piece is all out, the next one is built and scheduled after endlessGap.
        // sentBefore carries the earlier pieces' bytes into the total logged at close.
        if (endless != Endless::none)
        {
            if (now >= endlessUntil)
            {
                finish ("endless reply ended", false);
                return;
            }

            if (endlessGap == 0)
            {
                // Everything promised so far is out; the rest never comes.
                phase = Phase::silent;
                deadline = endlessUntil;
                return;
            }

            sentBefore += sent;
            sent = 0;
            outgoing = nextEndlessPiece();
            nextSendAt = now + endlessGap;
            deadline = std::min (nextSendAt + sendStallTimeout, endlessUntil);
            return;
        }

        if (resetWhenSent)
        {
            // Give the partial reply a moment to reach the client before
            // the reset, so that the client sees both.
            phase = Phase::awaitingReset;
            deadline = now + pauseBeforeReset;
            return;
        }

        ::shutdown (socket.get(), SHUT_WR);
        phase = Phase::draining;
        deadline = now + drainTimeout;
    }

    // fillerSent is the running offset, so filler header bytes continue across pieces instead of
    // starting over; filler bodies depend only on the piece size.
    std::string HttpConnection::nextEndlessPiece()
    {
        const auto offset = fillerSent;
        fillerSent += endlessPieceBytes;

        if (endless == Endless::headerLines)
            return fillerHeaderBytes (offset, endlessPieceBytes);

        return fillerBody (endlessPieceBytes);
    }

    // Read data is thrown away; end of stream closes the connection, and its reason tells whether
    // it came during a silent hold.
    void HttpConnection::drain()
    {
        char buffer[1024];
        const ssize_t received = ::recv (socket.get(), buffer, sizeof (buffer), 0);

        if (received == 0)
            finish (phase == Phase::silent ? "peer closed while unit was silent" : "closed", false);
        else if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            finish ("receive failed: " + errnoText (errno), false);
    }

    // Runs once: later calls on a closed connection return at once. SO_LINGER with zero time makes
    // the close send a reset instead of a normal close.
    void HttpConnection::finish (const std::string& reason, bool withReset)
    {
        if (phase == Phase::closed)
            return;

        if (withReset)
        {
            const linger abortive { 1, 0 };
            ::setsockopt (socket.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof (abortive));
        }

        socket.reset();
        phase = Phase::closed;
        log.emit (model.name(), "http_closed", peerText,
                  JsonObject().add ("reason", reason).add ("sent", sentBefore + sent));
    }
} // namespace simunit
