#pragma once

#include "platform/Sockets.h"

// One HTTP GET to a unit on a connection of its own, straight to the
// unit's address (never through a proxy) and bounded as a whole: a
// connect time-out, then one time-out for sending the request and reading
// the head of the reply. Only the head is read: the status line tells that
// the unit has taken the request, and the body is of no use to a sender.
namespace KSW::UnitHttpRequest
{
    struct Limits
    {
        int connectTimeoutMs = 100;
        int answerTimeoutMs = 300;         // sending the request and reading the reply's head
        std::size_t maxHeadBytes = 8192;   // a head longer than this is cut, not waited for
    };

    enum class Outcome
    {
        answered,         // the head of a reply came (see statusCode)
        closedUnanswered, // the unit closed or reset the connection before a whole head
        noAnswer,         // the answer time-out passed first
        connectFailed,    // see `connect`
        sendFailed,
        invalidRequest,   // a path that is not one request target (empty, no leading '/', blanks, line breaks)
        aborted
    };

    struct Result
    {
        Outcome outcome = Outcome::connectFailed;
        Platform::ConnectStatus connect = Platform::ConnectStatus::socketError;
        int statusCode = 0;   // from "HTTP/x.y NNN", else 0

        bool answered() const noexcept { return outcome == Outcome::answered; }
    };

    // The request's bytes: request line, Host and "Connection: close".
    juce::String requestText (const juce::String& ipv4, int port, const juce::String& pathAndQuery);

    Result get (const juce::String& ipv4, int port, const juce::String& pathAndQuery,
                const Limits& limits, const Platform::AbortCheck& abort = {});
} // namespace KSW::UnitHttpRequest
