#!/usr/bin/env bash
# Configures and builds the Windows deliverables (and the Windows tests and
# host probe) with the MinGW-w64 cross toolchain into build-win/.
#   scripts/build-windows.sh            -> every target
#   scripts/build-windows.sh <targets>  -> only those
# scripts/setup-windows.sh must have run (it cross-builds libpng and
# libjpeg-turbo into $HALVORA_MINGW_DEPS).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$root/build-win"
deps_prefix="${HALVORA_MINGW_DEPS:-$HOME/.cache/halvora-mingw-deps}"

launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

targets=()
for target in "$@"; do
    targets+=(--target "$target")
done

cmake -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DHALVORA_MINGW_DEPS="$deps_prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    "${launcher[@]}" > /dev/null
log="$build_dir/build.log"
if ! cmake --build "$build_dir" --parallel "$(nproc)" "${targets[@]}" > "$log" 2>&1; then
    grep -E -A4 "error|FAILED" "$log" | head -n 120
    echo "build-windows: failed; the whole log is in $log" >&2
    exit 1
fi
echo "build-windows: $build_dir ready"
