#!/usr/bin/env bash
# Builds and runs every benchmark in the Release build, inside a private
# network namespace; each prints its figures beside their bounds.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"

export HOME="$(mktemp -d)"
trap 'rm -rf "$HOME"' EXIT

for benchmark in "$root"/build/benchmarks/*_benchmark; do
    echo "== $(basename "$benchmark")"
    "$root/scripts/in-private-network.sh" "$benchmark"
done
