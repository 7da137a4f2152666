#!/usr/bin/env bash
# Builds and runs every test inside a private network namespace.
#   scripts/run-tests.sh               the Release build
#   scripts/run-tests.sh --sanitizers  the AddressSanitizer + UBSan build
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

if ! dpkg -s juce-modules-source fst-dev xvfb > /dev/null 2>&1; then
    "$root/scripts/setup.sh"
fi

build_dir="$root/build"
if [ "${1:-}" = "--sanitizers" ]; then
    build_dir="$root/build-asan"
fi

"$root/scripts/build.sh" "$@"

# Tests never see the real user's folders.
scratch_home="$(mktemp -d)"
trap 'rm -rf "$scratch_home"' EXIT

export HOME="$scratch_home"
export XDG_CONFIG_HOME="$scratch_home/.config" XDG_DATA_HOME="$scratch_home/.local/share"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
unset DISPLAY

"$root/scripts/in-private-network.sh" \
    ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
