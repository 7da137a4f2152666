#!/usr/bin/env bash
# Builds and runs the churn soak (benchmarks/ChurnSoak.cpp): 16 instances in
# one process while simulated units vanish, hang, restart on new ports and
# return, and a scripted user acts on the instances. Inside a private
# network namespace; exits non-zero when a check of the soak fails or a
# sanitizer reports anything.
#   scripts/run-soak.sh                    60 s in the AddressSanitizer + UBSan build (CI)
#   scripts/run-soak.sh 600 [seed]         ten minutes, optionally with a given seed
#   scripts/run-soak.sh --release 600      in the Release build (build/), e.g. by hand
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

build_dir="$root/build-asan"
configure=(--sanitizers)
if [ "${1:-}" = "--release" ]; then
    build_dir="$root/build"
    configure=()
    shift
fi

seconds="${1:-60}"
seed=("${@:2:1}")

if [ ! -f "$build_dir/build.ninja" ]; then
    # A tree configured the way every other script configures it.
    "$root/scripts/build.sh" "${configure[@]}"
fi

log="$build_dir/soak-build.log"
if ! cmake --build "$build_dir" --target churn_soak simulated_unit > "$log" 2>&1; then
    grep -E -A4 "error|FAILED" "$log" | head -n 60
    echo "soak: build failed; the whole log is in $log" >&2
    exit 1
fi

# The soak never sees the real user's folders.
scratch_home="$(mktemp -d)"
trap 'rm -rf "$scratch_home"' EXIT

export HOME="$scratch_home"
export XDG_CONFIG_HOME="$scratch_home/.config" XDG_DATA_HOME="$scratch_home/.local/share"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
unset DISPLAY

"$root/scripts/in-private-network.sh" "$build_dir/benchmarks/churn_soak" "$seconds" "${seed[@]}"
