#!/usr/bin/env bash
# Sets up, builds every deliverable and starts the standalone program beside
# a simulated unit, so the whole link can be seen without hardware: the
# program finds the unit, binds it and its knobs follow the unit.
#
# Both run in a private network namespace that holds only loopback, so the
# program's discovery broadcasts reach nothing but this machine. To control
# real units on a studio network, start the built program directly instead
# (see README).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/setup.sh"
"$root/scripts/build.sh"

app="$root/build/HalvoraV2_artefacts/Release/Standalone/HalvoraV2"
unit="$root/build/tools/simulated_unit/simulated_unit"

exec "$root/scripts/in-private-network.sh" bash -c '
    set -euo pipefail
    unit="$1"; app="$2"; shift 2

    # The unit serves its pages on the port the program asks (as the
    # program reads KSW_DEVICE_HTTP_PORT; 80 without it).
    port="${KSW_DEVICE_HTTP_PORT:-80}"
    case "$port" in ""|*[!0-9]*) port=80 ;; esac

    log="$(mktemp -t halvora-simulated-unit.XXXXXX.jsonl)"
    "$unit" --no-stdin --quiet-stream --max-lifetime 86400 --log "$log" \
        --unit "ip=127.0.0.2,serial=1234567890,http=$port" &
    unit_pid=$!
    trap "kill $unit_pid 2>/dev/null || true; wait $unit_pid 2>/dev/null || true" EXIT
    echo "simulated unit 1234567890 at 127.0.0.2 (its log: $log)" >&2

    "$app" "$@"
' run-beside-simulated-unit "$unit" "$app" "$@"
