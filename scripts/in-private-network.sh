#!/usr/bin/env bash
# Runs a command in a private network namespace where only loopback exists,
# so nothing it does (discovery broadcasts included) can leave this machine.
# Opens a virtual display inside the namespace when none is reachable.
set -euo pipefail

if [ "$#" -eq 0 ]; then
    echo "usage: $0 command [args...]" >&2
    exit 2
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo --preserve-env)
fi

exec "${as_root[@]}" unshare --net -- bash -c '
    set -euo pipefail
    ip link set lo up
    if [ -n "${DISPLAY:-}" ]; then
        exec "$@"
    fi
    exec xvfb-run --auto-servernum --server-args="-screen 0 1920x1080x24 -nolisten tcp" "$@"
' halvora-private-network "$@"
