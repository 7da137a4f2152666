#pragma once

#include <filesystem>

namespace TestSupport
{
    // A port of the given socket type (SOCK_DGRAM or SOCK_STREAM) that is
    // free now and that no other test process on this machine is handed
    // while this one runs.
    //
    // Asking the kernel for port 0 and closing the socket is not enough when
    // many tests run at once: the number returns to the ephemeral pool, where
    // any socket that sends before binding (a unit's stream sender, a probe)
    // or another test may take it, and a second stream listener with
    // SO_REUSEADDR takes every datagram from the first. So the port is taken
    // below the ephemeral range, where the kernel hands out nothing, and
    // claimed through a lock file that this process holds until it ends.
    //
    // Falls back to the kernel's choice when no such port can be claimed;
    // 0 when there is none at all.
    int reservePort (int socketType);

    // Where the claims live: one lock file per port, named by its number.
    std::filesystem::path portClaimsFolder();
} // namespace TestSupport
