#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include "modules/common/RootPropertyMirror.h"

#include <atomic>

namespace KSW
{
    // Talks TCP to a unit: one plain HTTP/1.1 GET per page over a connection
    // of its own, a reachability probe of the unit's HTTP port, and the
    // record of the address it was last given (SLAVE_CONNECTED_IP).
    //
    // Requests and probes run on the caller's thread and block it within
    // fixed limits; several may run at once from different threads, each on
    // its own socket and each with its own reply.
    class TcpIp : public juce::ValueTree::Listener
    {
    public:
        // Results of a request (httpGetStatus, Reply::status).
        static constexpr int replyReceived = 1;
        static constexpr int noPageOrHost = -3;
        static constexpr int connectFailed = -6;
        static constexpr int sendFailed = -7;
        static constexpr int requestAborted = -8;   // abortRequests() cut it short

        // Results of isReachable.
        static constexpr int reachable = 1;
        static constexpr int notReachable = 0;
        static constexpr int noSocket = -1;

        // Limits of one request. A reply ends when the unit closes the
        // connection or falls silent; a unit that keeps sending is cut off
        // at the size or total-time limit, and what arrived is the reply.
        static constexpr int connectTimeoutMs = 2000;
        static constexpr int sendTimeoutMs = 2000;
        static constexpr int readTimeoutMs = 2000;        // longest silence within a reply
        static constexpr int replyTimeLimitMs = 10000;    // the whole reply
        static constexpr int replySizeLimit = 64 * 1024;  // bytes

        // A probe waits this long for the unit to accept the connection.
        static constexpr int probeTimeoutMs = 5000;

        // deviceName is accepted for the maker's module interface and not
        // kept: log lines are filed under the tree's DEVICE_NAME. The HTTP
        // port is read from the tree's HTTP_PORT now, once (80 without it).
        TcpIp (juce::String deviceName, juce::ValueTree& state);
        ~TcpIp() override;

        struct Reply
        {
            int status = connectFailed;   // replyReceived or one of the failure codes
            juce::String text;            // the raw reply: status line, headers, body

            bool received() const noexcept { return status == replyReceived; }
        };

        // GET `page` from the unit at `host` (dotted IPv4 text, never a
        // name) on the HTTP port. The reply handed back is this request's
        // own, also while other requests run at the same time.
        Reply request (const juce::String& page, const juce::String& host);

        // The raw reply, or "Error" when the request could not be made.
        juce::String httpGet (const juce::String& page, const juce::String& host);

        // 1 with the reply stored as the last response; -3, -6, -7, -8 as above.
        int httpGetStatus (const juce::String& page, const juce::String& host);

        // The reply of the request that finished last, "" before any. With
        // requests on several threads this may be another caller's: use
        // request() to get one's own.
        juce::String getLastResponse() const;

        // 1 when the unit at `ip` accepts a TCP connection on the HTTP port
        // within probeTimeoutMs; 0 when it refuses (at once), does not answer
        // in time, or `ip` is no usable address (at once, nothing sent);
        // -1 when no socket could be made. An empty ip means the tree's
        // DEVICE_IP.
        int isReachable (juce::String ip);

        // Stores ip as SLAVE_CONNECTED_IP: at once on the message thread,
        // handed to it in order from any other thread.
        void setIp (juce::String ip);

        int getHttpPort() const noexcept { return httpPort; }

        // Cuts every running and every later request and probe short (they
        // fail). For shutdown, so that no pool job stays blocked on the
        // network after its owner has given up waiting for it.
        void abortRequests() noexcept { abortRequested = true; }

        // SLAVE_CONNECTED_IP follows every change of DEVICE_IP.
        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
        void valueTreeRedirected (juce::ValueTree& tree) override;

    private:
        juce::ValueTree& state;
        juce::Value deviceIp;
        RootPropertyMirror rootMirror;

        mutable juce::CriticalSection responseLock;
        juce::String lastResponse;

        const int httpPort;
        std::atomic<bool> abortRequested { false };

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TcpIp)
    };
} // namespace KSW
