#pragma once

#include "platform/Sockets.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace TestSupport
{
    // A peer that answers no connection at all: its queue is full, so a
    // connection request is neither accepted nor refused, as with a unit
    // gone silent behind a switch. A reachability probe of it takes its
    // full time, which leaves a test time to act while the probe is out.
    class SilentPeer
    {
    public:
        SilentPeer (const juce::String& address, int port)
        {
            auto opened = Platform::listenTcp (address, port, 0);

            if (! opened.ok())
                return;

            listener = std::move (opened.socket);

            for (int attempt = 0; attempt < 8 && ! saturated; ++attempt)
            {
                auto filler = Platform::connectTcp (address, port, 1000);

                if (filler.isConnected())
                    fillers.push_back (std::move (filler.socket));
                else
                    saturated = filler.status == Platform::ConnectStatus::timedOut;
            }
        }

        bool ready() const { return saturated; }

    private:
        Platform::SocketHandle listener;
        std::vector<Platform::SocketHandle> fillers;
        bool saturated = false;
    };
} // namespace TestSupport
