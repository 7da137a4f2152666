/*
 * Sends one HTTP GET over a fresh TCP connection and reads only the head of the reply. get checks
 * the target, connects within its own time-out, writes the text built by requestText, and reads
 * chunks. Reading stops at the blank line that ends the head, at the head limit or at a failure.
 * Each platform status is mapped onto an Outcome. Sending and reading share one deadline, a
 * connection given up on is closed with a reset, and the status code is parsed from whatever head
 * bytes arrived.
 */
#include "plugin/core/UnitHttpRequest.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace KSW::UnitHttpRequest
{
    namespace
    {
        using SteadyClock = std::chrono::steady_clock;

        // Clamps to 0 once the deadline has passed, so every later send or receive gets a zero
        // time-out rather than a negative one.
        int msUntil (SteadyClock::time_point deadline) noexcept
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - SteadyClock::now()).count();
            return left > 0 ? static_cast<int> (left) : 0;
        }

        // Rejects whatever would break the request line: any control character, space or DEL, such
        // as "/set?a=1 b". An empty string fails the leading '/' test.
        bool isRequestTarget (const juce::String& pathAndQuery)
        {
            if (! pathAndQuery.startsWithChar ('/'))
                return false;

            for (auto p = pathAndQuery.getCharPointer(); ! p.isEmpty(); ++p)
                if (*p <= ' ' || *p == 0x7f)
                    return false;

            return true;
        }

        // Searches the whole reply gathered so far, so a blank line split across two chunks is
        // found once its last bytes arrive.
        bool holdsWholeHead (const juce::MemoryBlock& reply)
        {
            static constexpr char endOfHead[] = "\r\n\r\n";
            const auto* bytes = static_cast<const char*> (reply.getData());
            const auto* end = bytes + reply.getSize();
            return std::search (bytes, end, endOfHead, endOfHead + 4) != end;
        }

        int statusCodeOf (const juce::MemoryBlock& reply)
        {
            // "HTTP/x.y NNN", read from the status line alone: a "404" in a
            // later line is no status.
            const auto* bytes = static_cast<const char*> (reply.getData());
            const auto size = reply.getSize();

            // Twelve bytes is the shortest full status line, "HTTP/1.1 200".
            if (size < 12 || std::strncmp (bytes, "HTTP/", 5) != 0)
                return 0;

            const auto* lineEnd = std::find_if (bytes, bytes + size, [] (char c) { return c == '\r' || c == '\n'; });
            const auto* space = std::find (bytes, lineEnd, ' ');

            // Needs three more bytes after the first space on the line. With no space, space
            // equals lineEnd and the difference is 0.
            if (lineEnd - space < 4)
                return 0;

            int code = 0;

            for (int i = 1; i <= 3; ++i)
            {
                const auto digit = space[i];

                if (digit < '0' || digit > '9')
                    return 0;

                code = code * 10 + (digit - '0');
            }

            // The code is a whole word: "HTTP/1.1 2004" is no 200.
            if (space + 4 < lineEnd && space[4] != ' ')
                return 0;

            return code;
        }
    } // namespace

    juce::String requestText (const juce::String& ipv4, int port, const juce::String& pathAndQuery)
    {
        const auto host = port == 80 ? ipv4 : ipv4 + ":" + juce::String (port);

        return "GET " + pathAndQuery + " HTTP/1.1\r\n"
               + "Host: " + host + "\r\n"
               + "Connection: close\r\n\r\n";
    }

    Result get (const juce::String& ipv4, int port, const juce::String& pathAndQuery,
                const Limits& limits, const Platform::AbortCheck& abort)
    {
        Result result;

        if (! isRequestTarget (pathAndQuery))
        {
            result.outcome = Outcome::invalidRequest;
            return result;
        }

        auto connection = Platform::connectTcp (ipv4, port, limits.connectTimeoutMs, abort);
        result.connect = connection.status;

        if (! connection.isConnected())
        {
            result.outcome = connection.status == Platform::ConnectStatus::aborted ? Outcome::aborted
                                                                                  : Outcome::connectFailed;
            return result;
        }

        // One deadline covers the send and every receive, and each call gets only the time still
        // left. A slow send therefore shortens the reading, and a negative limit counts as 0.
        const auto answerDeadline = SteadyClock::now() + std::chrono::milliseconds (std::max (0, limits.answerTimeoutMs));
        const auto request = requestText (ipv4, port, pathAndQuery).toStdString();
        const auto sent = Platform::sendAll (connection.socket, request.data(), request.size(), msUntil (answerDeadline), abort);

        // Giving up on a request ends its connection with a reset rather than
        // an orderly close: a unit that gets round to a connection it left
        // waiting then finds it broken, instead of reading the stale request
        // and applying old values over newer ones.
        if (! sent.ok())
        {
            Platform::resetOnClose (connection.socket);
            result.outcome = sent.status == Platform::IoStatus::aborted  ? Outcome::aborted
                           : sent.status == Platform::IoStatus::timedOut ? Outcome::noAnswer
                                                                         : Outcome::sendFailed;
            return result;
        }

        juce::MemoryBlock reply;
        char chunk[1024];

        for (;;)
        {
            // Never negative: with maxHeadBytes 8192 and 8192 bytes held, room is 0 and the loop
            // ends as answered, with the head cut.
            const auto room = limits.maxHeadBytes - std::min (limits.maxHeadBytes, reply.getSize());

            if (room == 0 || holdsWholeHead (reply))
            {
                result.outcome = Outcome::answered;
                break;
            }

            // Asks for at most the smaller of room and the 1024-byte chunk, so the reply never
            // grows past maxHeadBytes.
            const auto piece = Platform::receiveSome (connection.socket, chunk, std::min (room, sizeof (chunk)),
                                                      msUntil (answerDeadline), abort);

            if (piece.status == Platform::IoStatus::ok)
            {
                reply.append (chunk, piece.bytesReceived);
                continue;
            }

            result.outcome = piece.status == Platform::IoStatus::aborted  ? Outcome::aborted
                           : piece.status == Platform::IoStatus::timedOut ? Outcome::noAnswer
                                                                          : Outcome::closedUnanswered;
            break;
        }

        // Only the outcomes where this side gave up get a reset, for the same reason as a failed
        // send.
        if (result.outcome == Outcome::noAnswer || result.outcome == Outcome::aborted)
            Platform::resetOnClose (connection.socket);

        // Parsed even from a head that was cut or not finished: the status line alone is enough,
        // and a reply without one yields 0.
        result.statusCode = statusCodeOf (reply);

        // A unit that closes right after a short reply has still answered.
        if (result.outcome == Outcome::closedUnanswered && result.statusCode != 0)
            result.outcome = Outcome::answered;

        return result;
    }
} // namespace KSW::UnitHttpRequest
