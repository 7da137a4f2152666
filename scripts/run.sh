#!/usr/bin/env bash
# Sets up, builds every deliverable and starts the standalone program.
#
# On a development machine the program runs in a private network namespace,
# so its discovery broadcasts reach nothing but this machine. To control real
# units on a studio network, start the built program directly (see README).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/setup.sh"
"$root/scripts/build.sh"

exec "$root/scripts/in-private-network.sh" "$root/build/HalvoraV2_artefacts/Release/Standalone/HalvoraV2" "$@"
