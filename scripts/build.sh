#!/usr/bin/env bash
# Configures and builds every deliverable, the tools, tests and benchmarks.
#   scripts/build.sh                    -> build/        (Release)
#   scripts/build.sh --sanitizers       -> build-asan/   (Debug, AddressSanitizer + UndefinedBehaviorSanitizer)
#   scripts/build.sh --thread-sanitizer -> build-tsan/   (Debug, ThreadSanitizer; only the test
#                                                          programs of the threaded code and what they start)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$root/build"
extra=(-DCMAKE_BUILD_TYPE=Release)
targets=()

case "${1:-}" in
    --sanitizers)
        build_dir="$root/build-asan"
        extra=(-DCMAKE_BUILD_TYPE=Debug -DHALVORA_SANITIZE=ON "-DCMAKE_CXX_FLAGS=-O1")
        ;;
    --thread-sanitizer)
        build_dir="$root/build-tsan"
        extra=(-DCMAKE_BUILD_TYPE=Debug -DHALVORA_TSAN=ON "-DCMAKE_CXX_FLAGS=-O1")
        # The threads live in the plug-in core, the network modules (with
        # the parts they share) and the presets; the deliverables, the editor
        # and the benchmarks add build time and no thread of their own.
        targets=(--target common_tests core_tests modules_tests presets_tests)
        ;;
    "")
        ;;
    *)
        echo "usage: $0 [--sanitizers | --thread-sanitizer]" >&2
        exit 2
        ;;
esac

launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$root" -B "$build_dir" -G Ninja "${extra[@]}" "${launcher[@]}" > /dev/null
log="$build_dir/build.log"
if ! cmake --build "$build_dir" --parallel "$(nproc)" "${targets[@]}" > "$log" 2>&1; then
    grep -E -A4 "error|FAILED" "$log" | head -n 120
    echo "build: failed; the whole log is in $log" >&2
    exit 1
fi
echo "build: $build_dir ready"
