#!/usr/bin/env bash
# Builds the Windows deliverables and test programs (build-win/) and runs the
# tests under Wine: headless (Xvfb) and inside a private network namespace,
# like every other run of the product. Then starts the Windows standalone
# program and has it quit, bounded by a time-out.
#   scripts/run-windows-tests.sh [ctest arguments, e.g. -R windows_presets]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$root/build-win"

bash "$root/scripts/build-windows.sh"

export WINEPREFIX="$build_dir/wine-prefix"
export WINEDEBUG=-all

# Everything below runs in one private network namespace with one virtual
# display; Wine's server lives as long as that run.
bash "$root/scripts/in-private-network.sh" bash -c '
    set -euo pipefail
    build_dir="$1"; shift

    # The first start makes the prefix. No sound device: the tests need none,
    # and the standalone program then starts with no audio output.
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        timeout 300 wineboot --init > /dev/null 2>&1
    fi
    timeout 60 wine reg add "HKCU\\Software\\Wine\\Drivers" /v Audio /d "" /f > /dev/null 2>&1 || true

    status=0
    (cd "$build_dir" && ctest --output-on-failure "$@") || status=$?

    # The standalone program starts, shows its window and quits when asked to
    # close it, as a user would.
    exe="$build_dir/HalvoraV2_artefacts/Release/Standalone/HalvoraV2.exe"
    timeout 120 wine "$exe" > "$build_dir/standalone-run.log" 2>&1 &
    program=$!
    sleep 10
    timeout 30 wine taskkill /im HalvoraV2.exe > /dev/null 2>&1 || true
    if wait "$program"; then
        echo "windows standalone: started and quit cleanly"
    else
        echo "windows standalone: did not quit cleanly (exit $?); log in $build_dir/standalone-run.log" >&2
        status=1
    fi

    timeout 60 wineserver -k || true
    exit "$status"
' run-windows-tests "$build_dir" "$@"
