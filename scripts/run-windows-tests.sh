#!/usr/bin/env bash
# Builds the Windows deliverables and test programs (build-win/), checks that
# no module needs a MinGW runtime DLL, and runs the tests under Wine: headless
# (Xvfb) and inside a private network namespace, like every other run of the
# product. Then has the cross-built host probe load the Windows VST3 and VST2
# (tests/windows/run-host-probe.sh), and starts the Windows standalone program
# and has it quit, bounded by a time-out.
#   scripts/run-windows-tests.sh [ctest arguments, e.g. -R windows_presets]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$root/build-win"

bash "$root/scripts/build-windows.sh"

# Every deliverable loads without MinGW's runtime DLLs, and the CLAP module
# exports its entry point by name.
artefacts="$build_dir/HalvoraV2_artefacts/Release"
for module in "$artefacts/VST3/HalvoraV2.vst3/Contents/x86_64-win/HalvoraV2.vst3" "$artefacts/VST/HalvoraV2.dll" \
              "$artefacts/CLAP/HalvoraV2.clap" "$artefacts/Standalone/HalvoraV2.exe"; do
    imports="$(x86_64-w64-mingw32-objdump -p "$module" | grep "DLL Name:")"
    if grep -iE "libstdc|libgcc|libwinpthread" <<< "$imports"; then
        echo "windows modules: $module needs a MinGW runtime DLL" >&2
        exit 1
    fi
done
clap_table="$(x86_64-w64-mingw32-objdump -p "$artefacts/CLAP/HalvoraV2.clap")"
if ! grep -qE "^\s*\[ *[0-9]+\] clap_entry$" <<< "$clap_table"; then
    echo "windows modules: HalvoraV2.clap does not export clap_entry" >&2
    exit 1
fi
echo "windows modules: no MinGW runtime DLL; HalvoraV2.clap exports clap_entry"

export WINEPREFIX="$build_dir/wine-prefix"
export WINEDEBUG=-all

# Everything below runs in one private network namespace with one virtual
# display; Wine's server lives as long as that run.
bash "$root/scripts/in-private-network.sh" bash -c '
    set -euo pipefail
    root="$1"; build_dir="$2"; shift 2

    # The first start makes the prefix. On a cold machine that start can fail
    # ("could not load kernel32.dll", exit 53) and leave a prefix no program
    # runs in, so it is made again from nothing, a bounded number of times,
    # until a program runs in it. What Wine says while making it is kept.
    prefix_works() {
        [ -d "$WINEPREFIX/drive_c" ] &&
            timeout 120 wine cmd.exe /c "exit 0" > /dev/null 2>&1
    }
    init_log="$build_dir/wine-prefix-init.log"
    : > "$init_log"
    for attempt in 1 2 3; do
        prefix_works && break
        if [ -e "$WINEPREFIX" ]; then
            timeout 60 wineserver -k > /dev/null 2>&1 || true
            rm -rf "$WINEPREFIX"
        fi
        echo "--- making the Wine prefix, attempt $attempt" >> "$init_log"
        init_status=0
        WINEDEBUG=err+all timeout 300 wineboot --init >> "$init_log" 2>&1 || init_status=$?
        echo "--- wineboot ended with $init_status" >> "$init_log"
    done
    if ! prefix_works; then
        echo "windows tests: no working Wine prefix in $WINEPREFIX; the end of $init_log:" >&2
        tail -n 40 "$init_log" >&2
        exit 1
    fi
    # No sound device: the tests need none, and the standalone program then
    # starts with no audio output.
    timeout 60 wine reg add "HKCU\\Software\\Wine\\Drivers" /v Audio /d "" /f > /dev/null 2>&1 || true

    status=0
    (cd "$build_dir" && ctest --output-on-failure "$@") || status=$?

    # A Windows host loads the VST3 and VST2 modules; every probe run is
    # bounded by its own time-out.
    bash "$root/tests/windows/run-host-probe.sh" "$build_dir" || status=1

    # The standalone program starts, shows its window and quits when the
    # window is closed, as a user closes it (tests/windows/CloseWindow.cpp
    # says why not with taskkill).
    exe="$build_dir/HalvoraV2_artefacts/Release/Standalone/HalvoraV2.exe"
    close_window="$build_dir/tests/windows/close_window.exe"
    timeout 180 wine "$exe" > "$build_dir/standalone-run.log" 2>&1 &
    program=$!
    # A loaded machine may show the window late: looked for until it is there.
    asked=no
    for attempt in $(seq 1 30); do
        sleep 2
        kill -0 "$program" 2> /dev/null || break
        if timeout 30 wine "$close_window" HalvoraV2 > /dev/null 2>&1; then
            asked=yes
            closed_at=$SECONDS
            break
        fi
    done
    for second in $(seq 1 60); do
        kill -0 "$program" 2> /dev/null || break
        sleep 1
    done
    if [ "$asked" = no ]; then
        if kill -0 "$program" 2> /dev/null; then
            echo "windows standalone: its window never showed" >&2
            kill "$program" 2> /dev/null || true
        else
            echo "windows standalone: ended before its window could be closed" >&2
        fi
        wait "$program" || true
        status=1
    elif wait "$program"; then
        echo "windows standalone: started and quit cleanly, $((SECONDS - closed_at)) s after its window was closed"
    else
        echo "windows standalone: did not quit cleanly (exit $?); log in $build_dir/standalone-run.log" >&2
        status=1
    fi

    timeout 60 wineserver -k || true
    exit "$status"
' run-windows-tests "$root" "$build_dir" "$@"
