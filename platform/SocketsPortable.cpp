// The parts of the socket layer that only build on its own calls: address
// text, abort checks, reading a whole reply and the plain HTTP GET. The same
// on every system; the system calls live beside this file (Sockets.cpp on
// Linux, windows/Sockets.cpp on Windows).

#include "platform/Sockets.h"

#include "platform/Deadline.h"
#include "platform/Utf8Text.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace Platform
{
    namespace
    {

        // Request targets go out verbatim in the request line, so anything
        // that would end it early is refused.
        bool isUsableRequestTarget (const juce::String& pathAndQuery)
        {
            // An empty target would leave the request line without one.
            if (pathAndQuery.isEmpty())
                return false;

            // Any character at or below the space, which covers CR, LF, tab and the space itself,
            // or DEL would split or end the request line.
            for (auto p = pathAndQuery.getCharPointer(); ! p.isEmpty(); ++p)
                if (*p <= ' ' || *p == 0x7f)
                    return false;

            return true;
        }

        // The three digits after the first space of the reply, or 0 when there is no such status
        // line.
        int statusCodeOf (const juce::MemoryBlock& reply)
        {
            // "HTTP/x.y NNN"
            const auto* bytes = static_cast<const char*> (reply.getData());
            const auto size = reply.getSize();

            // Twelve bytes is the shortest line with a code, as in "HTTP/1.1 200".
            if (size < 12 || std::strncmp (bytes, "HTTP/", 5) != 0)
                return 0;

            // Without a space, find returns the end and space equals size, which the next check
            // turns into 0.
            const auto space = (std::size_t) (std::find (bytes, bytes + size, ' ') - bytes);

            if (space + 3 >= size)
                return 0;

            int code = 0;

            // For "HTTP/1.1 404 Not Found" the space is at index 8, and bytes 9 to 11 build 4, 40,
            // 404.
            for (std::size_t i = space + 1; i <= space + 3; ++i)
            {
                const char c = bytes[i];

                if (c < '0' || c > '9')
                    return 0;

                code = code * 10 + (c - '0');
            }

            return code;
        }
    } // namespace

    //==========================================================================
    std::optional<juce::uint32> parseIpv4 (const juce::String& text)
    {
        juce::uint32 address = 0;
        int octets = 0;
        auto p = text.getCharPointer();

        for (;;)
        {
            int value = 0;
            int digits = 0;

            while (*p >= '0' && *p <= '9')
            {
                // A digit after a leading 0 is refused, so "01" fails while a lone "0" is
                // accepted.
                if (digits == 1 && value == 0)
                    return std::nullopt;   // leading zero

                value = value * 10 + (int) (*p - '0');

                // More than three digits or a value above 255 refuses the text before value can
                // grow any further.
                if (++digits > 3 || value > 255)
                    return std::nullopt;

                ++p;
            }

            if (digits == 0)
                return std::nullopt;

            address = (address << 8) | (juce::uint32) value;

            if (++octets == 4)
                break;

            if (*p != '.')
                return std::nullopt;

            ++p;
        }

        // Anything after the fourth octet, such as "1.2.3.4.5" or a ":80" suffix, refuses the
        // whole text.
        if (! p.isEmpty())
            return std::nullopt;

        return address;
    }

    juce::String formatIpv4 (juce::uint32 address)
    {
        return juce::String (address >> 24) + "." + juce::String ((address >> 16) & 0xffu) + "."
             + juce::String ((address >> 8) & 0xffu) + "." + juce::String (address & 0xffu);
    }

    //==========================================================================
    bool AbortCheck::requested() const noexcept
    {
        // The flag is read first; the predicate runs only when the flag is absent or clear.
        if (flag != nullptr && flag->load())
            return true;

        if (predicate)
        {
            try
            {
                return predicate();
            }
            catch (...)
            {
                return true;   // a check that cannot answer ends the wait
            }
        }

        return false;
    }

    ReceiveAllResult receiveUntilClosed (const SocketHandle& socket, const ReceiveLimits& limits,
                                         const AbortCheck& abort)
    {
        ReceiveAllResult result;
        // Fixed once for the whole reply, while the idle deadline is renewed before every read.
        const auto totalDeadline = deadlineAfter (limits.totalTimeoutMs);
        char chunk[4096];

        for (;;)
        {
            // Each read asks for at most room bytes, so the data never passes maxBytes and this
            // subtraction cannot go below zero.
            const auto room = limits.maxBytes - result.data.getSize();

            // A reply that fills maxBytes exactly ends as sizeLimit even if the peer had no more
            // to send; with maxBytes 10000 and full reads, the reads ask for 4096, 4096 and then
            // 1808 bytes.
            if (room == 0)
            {
                result.end = ReceiveEnd::sizeLimit;
                return result;
            }

            // Whichever limit comes first bounds this read, and names the end
            // when nothing arrives before it.
            const auto idleDeadline = deadlineAfter (limits.idleTimeoutMs);
            // Decided before the read, because the wait ends at the earlier deadline and a timeout
            // then belongs to that one; equal deadlines count as the total one.
            const bool totalComesFirst = totalDeadline <= idleDeadline;
            const auto piece = receiveSome (socket, chunk, std::min (room, sizeof (chunk)),
                                            msUntil (std::min (totalDeadline, idleDeadline)), abort);
            result.systemError = piece.systemError;

            switch (piece.status)
            {
                case IoStatus::ok:
                    result.data.append (chunk, piece.bytesReceived);
                    continue;

                case IoStatus::timedOut:
                    result.end = totalComesFirst ? ReceiveEnd::totalTimeout : ReceiveEnd::idleTimeout;
                    return result;

                case IoStatus::closed:          result.end = ReceiveEnd::peerClosed; return result;
                case IoStatus::aborted:         result.end = ReceiveEnd::aborted;    return result;
                case IoStatus::reset:           result.end = ReceiveEnd::reset;      return result;
                case IoStatus::invalidAddress:
                case IoStatus::failed:          result.end = ReceiveEnd::failed;     return result;
            }
        }
    }

    //==========================================================================
    juce::String HttpGetResult::text() const
    {
        // Decoding stops at the first zero byte, so a binary body yields only the text before it.
        return decodeUtf8 (raw.getData(), raw.getSize());
    }

    HttpGetResult httpGet (const juce::String& ipv4, int port, const juce::String& pathAndQuery,
                           const HttpTimeouts& timeouts, const AbortCheck& abort)
    {
        HttpGetResult result;

        if (! isUsableRequestTarget (pathAndQuery))
        {
            result.status = HttpGetStatus::invalidRequest;
            return result;
        }

        auto connection = connectTcp (ipv4, port, timeouts.connectMs, abort);
        result.connect = connection.status;

        if (! connection.isConnected())
        {
            // Only an aborted connect reports aborted; any other failure is connectFailed, with
            // the detail kept in connect.
            result.status = connection.status == ConnectStatus::aborted ? HttpGetStatus::aborted
                                                                       : HttpGetStatus::connectFailed;
            return result;
        }

        // Connection: close asks the server to close after its reply, which is the end
        // receiveUntilClosed waits for; Host carries the dotted address as given.
        const auto request = ("GET " + pathAndQuery + " HTTP/1.1\r\n"
                              + "Host: " + ipv4 + "\r\n"
                              + "Connection: close\r\n\r\n").toStdString();

        const auto sent = sendAll (connection.socket, request.data(), request.size(), timeouts.sendMs, abort);
        result.send = sent.status;

        if (! sent.ok())
        {
            result.status = sent.status == IoStatus::aborted ? HttpGetStatus::aborted : HttpGetStatus::sendFailed;
            return result;
        }

        auto reply = receiveUntilClosed (connection.socket, timeouts.receive, abort);
        result.receiveEnd = reply.end;
        result.raw = std::move (reply.data);
        result.statusCode = statusCodeOf (result.raw);
        // Any other end, including timeouts, resets and the size limit, still counts as replied
        // with what arrived; receiveEnd and statusCode tell whether it is complete.
        result.status = reply.end == ReceiveEnd::aborted ? HttpGetStatus::aborted : HttpGetStatus::replied;
        return result;
    }
} // namespace Platform
