#include "modules/ksw_tcp_ip/TcpIp.h"

#include "modules/common/LogFile.h"
#include "modules/common/StateIdentifiers.h"
#include "platform/Sockets.h"

namespace KSW
{
    namespace ids = StateIdentifiers;

    namespace
    {
        constexpr int defaultHttpPort = 80;

        int httpPortOf (const juce::ValueTree& root)
        {
            return root.hasProperty (ids::HTTP_PORT) ? static_cast<int> (root[ids::HTTP_PORT]) : defaultHttpPort;
        }

        Platform::HttpTimeouts requestLimits()
        {
            Platform::HttpTimeouts limits;
            limits.connectMs = TcpIp::connectTimeoutMs;
            limits.sendMs = TcpIp::sendTimeoutMs;
            limits.receive.idleTimeoutMs = TcpIp::readTimeoutMs;
            limits.receive.totalTimeoutMs = TcpIp::replyTimeLimitMs;
            limits.receive.maxBytes = (std::size_t) TcpIp::replySizeLimit;
            return limits;
        }
    } // namespace

    TcpIp::TcpIp (juce::String, juce::ValueTree& stateToUse)
        : state (stateToUse),
          rootMirror (stateToUse, { ids::DEVICE_IP, ids::DEVICE_NAME }),
          httpPort (httpPortOf (stateToUse))
    {
        deviceIp.referTo (state.getPropertyAsValue (ids::DEVICE_IP, nullptr));
        state.addListener (this);
    }

    TcpIp::~TcpIp()
    {
        state.removeListener (this);
    }

    //==========================================================================
    TcpIp::Reply TcpIp::request (const juce::String& page, const juce::String& host)
    {
        Reply reply;

        if (page.isEmpty())
        {
            const auto deviceName = rootMirror.snapshot().text (ids::DEVICE_NAME);
            writeLogLine (202, "No webpage specified", KSW_LOG_SOURCE, __LINE__, deviceName.toRawUTF8());
            reply.status = noPageOrHost;
            return reply;
        }

        if (host.isEmpty())
        {
            reply.status = noPageOrHost;
            return reply;
        }

        const auto result = Platform::httpGet (host, httpPort, page, requestLimits(), &abortRequested);

        switch (result.status)
        {
            case Platform::HttpGetStatus::replied:
                break;

            case Platform::HttpGetStatus::invalidRequest:  reply.status = noPageOrHost;   return reply;
            case Platform::HttpGetStatus::connectFailed:   reply.status = connectFailed;  return reply;
            case Platform::HttpGetStatus::sendFailed:      reply.status = sendFailed;     return reply;
            case Platform::HttpGetStatus::aborted:         reply.status = requestAborted; return reply;
        }

        reply.status = replyReceived;
        reply.text = result.text();

        {
            const juce::ScopedLock sl (responseLock);
            lastResponse = reply.text;
        }

        return reply;
    }

    juce::String TcpIp::httpGet (const juce::String& page, const juce::String& host)
    {
        auto reply = request (page, host);
        return reply.received() ? reply.text : juce::String ("Error");
    }

    int TcpIp::httpGetStatus (const juce::String& page, const juce::String& host)
    {
        return request (page, host).status;
    }

    juce::String TcpIp::getLastResponse() const
    {
        const juce::ScopedLock sl (responseLock);
        return lastResponse;
    }

    //==========================================================================
    int TcpIp::isReachable (juce::String ip)
    {
        if (ip.isEmpty())
            ip = rootMirror.snapshot().text (ids::DEVICE_IP);

        // connectTcp refuses "", anything but strict dotted IPv4 text and
        // 0.0.0.0/8 (which would reach this very host) without sending, and
        // tells a refused connection from an accepted one by the socket's
        // pending error.
        const auto result = Platform::connectTcp (ip, httpPort, probeTimeoutMs, &abortRequested);

        switch (result.status)
        {
            case Platform::ConnectStatus::connected:    return reachable;
            case Platform::ConnectStatus::socketError:  return noSocket;

            case Platform::ConnectStatus::refused:
            case Platform::ConnectStatus::unreachable:
            case Platform::ConnectStatus::timedOut:
            case Platform::ConnectStatus::aborted:
            case Platform::ConnectStatus::invalidAddress:
                break;
        }

        return notReachable;
    }

    void TcpIp::setIp (juce::String ip)
    {
        // Off the message thread the tree is only ever written there, in
        // the order of the calls, so that no thread reads it half-written.
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr
            && ! juce::MessageManager::existsAndIsCurrentThread())
        {
            rootMirror.changeRootOnMessageThread ([ip] (juce::ValueTree& root)
            {
                root.setProperty (ids::SLAVE_CONNECTED_IP, ip, nullptr);
            });
            return;
        }

        if (state.isValid())
            state.setProperty (ids::SLAVE_CONNECTED_IP, ip, nullptr);
    }

    //==========================================================================
    void TcpIp::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property)
    {
        // Also for a DEVICE_IP on a child (an entry of the device list): the
        // root's address is copied again, which changes nothing. The thread
        // that calls here is writing the tree at this moment (the message
        // thread, or a host's thread building the instance before anything
        // else can reach it), so the copy is written with it: handing it to
        // the message thread would write the tree there while the builder
        // still adds its listeners.
        if (property == ids::DEVICE_IP && state.isValid())
            state.setProperty (ids::SLAVE_CONNECTED_IP, deviceIp.toString(), nullptr);
    }

    void TcpIp::valueTreeRedirected (juce::ValueTree&)
    {
        deviceIp.referTo (state.getPropertyAsValue (ids::DEVICE_IP, nullptr));
    }
} // namespace KSW
