/*
 * The lock stays held until the scope is destroyed; with a host-driven loop the optional stays
 * empty.
 */
#include "plugin/clap/MessageLoop.h"

namespace HalvoraClap
{
    MessageLoop::MainThreadScope::MainThreadScope (const MessageLoop& loop)
    {
        if (! loop.isHostDriven())
            lock.emplace();
    }
} // namespace HalvoraClap
