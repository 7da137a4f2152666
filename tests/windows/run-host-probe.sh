#!/usr/bin/env bash
# Loads the Windows VST3 and VST2 modules in the cross-built host probe under
# Wine, as a Windows host does: load, the parameters, audio through the
# plug-in bit for bit, the editor opened and deleted, and a clean end. Fails
# when any of those fails, read from the probe's JSON lines.
#   tests/windows/run-host-probe.sh <build-win folder>
# Runs where scripts/run-windows-tests.sh runs its Wine programs: inside a
# private network namespace, with a display, WINEPREFIX and WINEDEBUG set.
set -euo pipefail

build_dir="$1"
probe="$build_dir/tools/host_probe/host_probe_artefacts/Release/host_probe.exe"
artefacts="$build_dir/HalvoraV2_artefacts/Release"

if ! command -v jq > /dev/null; then
    echo "windows host probe: jq is needed to read the probe's records" >&2
    exit 1
fi

# The nine parameters in the order every host must see them; the VST3
# wrapper adds its own bypass parameter after them.
expected_names='["Pre-Delay","Density","Mix","Input","Size","Decay","Brightness","Bypass","Device Style (Green)"]'

# Every failed expectation as one line of text; none when the run is sound.
# Lines that are not a probe record (anything the plug-in prints) are skipped.
check_records() {
    local added_parameters="$1" log="$2"
    jq -R -s -r --argjson names "$expected_names" --argjson added "$added_parameters" '
        [split("\n")[] | (try fromjson catch null) | select(type == "object" and has("step"))] as $records
        | def first_of($step): [$records[] | select(.step == $step)] | first;
          (first_of("load")) as $load
        | (first_of("params")) as $params
        | (first_of("process")) as $process
        | (first_of("editor")) as $editor
        | (first_of("end")) as $finish
        | [
            (if $load.ok == true then empty else "load: the module was not loaded" end),
            (if $params == null then "params: no record"
             elif $params.count != ($names | length) + $added
                then "params: \($params.count) parameters, expected \(($names | length) + $added)"
             elif ([$params.params[0:($names | length)][] | .name] != $names)
                then "params: names \([$params.params[] | .name])"
             elif ([$params.params[0:($names | length)][] | select(.isBypass)] | length) != 0
                then "params: one of the nine is reported as the host bypass"
             elif $added == 1 and ($params.params[-1].isBypass | not)
                then "params: the added parameter is not the host bypass"
             else empty end),
            (if $process == null then "process: no record"
             elif $process.bitExact != true then "process: not bit-exact (\($process.firstDifference // "no detail"))"
             elif $process.silent != false then "process: the output is silent"
             elif $process.blocks != 8 then "process: \($process.blocks) blocks, expected 8"
             else empty end),
            (if $editor == null then "editor: no record"
             elif ($editor.created and $editor.deleted and ($editor.activeEditorAfterDelete | not) and $editor.showing) | not
                then "editor: not created, shown and deleted: \($editor | tojson)"
             else empty end),
            ([$records[] | select(has("error")) | "\(.step): \(.error)"][]),
            (if $finish.ok == true then empty else "end: the run did not end well" end)
          ][]
    ' "$log"
}

status=0

run_format() {
    local format="$1" plugin="$2" added_parameters="$3"
    local log="$build_dir/host-probe-$format.log"
    local windows_path exit_code=0
    windows_path="$(winepath -w "$plugin" 2> /dev/null)"

    timeout 300 wine "$probe" --timeout-ms 120000 --plugin "$windows_path" \
        info params process 512,64 8 editor 500 > "$log" 2> "$log.stderr" || exit_code=$?

    local failures
    failures="$(check_records "$added_parameters" "$log")" || failures="the probe's records could not be read"

    if [ "$exit_code" -ne 0 ]; then
        failures="${failures:+$failures$'\n'}the probe exited with $exit_code"
    fi

    if [ -n "$failures" ]; then
        echo "windows host probe: $format failed (records in $log):" >&2
        sed 's/^/    /' <<< "$failures" >&2
        status=1
    else
        echo "windows host probe: $format loaded, nine parameters, audio bit-exact, editor created and deleted"
    fi
}

run_format vst3 "$artefacts/VST3/HalvoraV2.vst3" 1
run_format vst2 "$artefacts/VST/HalvoraV2.dll" 0

exit "$status"
