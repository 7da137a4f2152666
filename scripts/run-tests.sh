#!/usr/bin/env bash
# Builds and runs every test inside a private network namespace.
#   scripts/run-tests.sh                     the Release build
#   scripts/run-tests.sh --sanitizers        the AddressSanitizer + UBSan build
#   scripts/run-tests.sh --thread-sanitizer  the threaded tests in the ThreadSanitizer build
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

if ! dpkg -s juce-modules-source fst-dev xvfb > /dev/null 2>&1; then
    "$root/scripts/setup.sh"
fi

build_dir="$root/build"
selection=()
second_selection=()
case "${1:-}" in
    --sanitizers)
        build_dir="$root/build-asan"
        # The host probe's VST3 runs go second, without the leak check:
        # LeakSanitizer's own tracer crashes at the probe's exit once a VST3
        # module has processed audio there, whatever the plug-in leaks. Our
        # code's leaks are checked by every other test, the CLAP module's
        # included. The VST3 runs that open an editor are left to the
        # Release run: JUCE's VST3 *host* code in the probe keeps a run-loop
        # callback registered after freeing the run loop behind it when an
        # editor closes, and calls it later.
        vst3_probe_runs='^tool_tests\..*VST3|DeviceSettingsThroughTheHost'
        vst3_editor_runs='^tool_tests\..*(Editor|DeviceSettingsThroughTheHost).*VST3|DeviceSettingsThroughTheHost'
        selection=(-E "$vst3_probe_runs")
        second_selection=(-R "$vst3_probe_runs" -E "$vst3_editor_runs")
        ;;
    --thread-sanitizer)
        build_dir="$root/build-tsan"
        # Every test that runs our threads: the UDP hub and receiver, the
        # control sender, the instance registry, announcements, the device
        # search and finder, the HTTP client, the log writer, the device
        # link, restores that probe a unit, instance shutdown, and presets
        # loaded while a unit is linked.
        core='StreamHub|StreamHubLifetime|ReceiverAlone|StateStream|DeviceStateIntake|KnobSender|ControlPath|IdentifyBlink'
        core+='|UnitHttpRequest|Registry|ProcessWideRegistry|Announcements|TwoListeners|ProcessorFrame'
        core+='|Restore|RestoreWhileBound|RestoreWhileBoundToASilentUnit|DeviceLink|DeviceLinkOnSubnet|DeviceSettingsOnSubnet'
        core+='|AudioHandOff|AudioThreadAutomation'
        modules='DeviceSearch|DeviceSearchOnLoopback|DeviceSearchOnSubnet|SecondSweep|DiscoverySweep|DiscoveryFlood'
        modules+='|DiscoveryWithoutNetwork|FinderTest|TcpIpTest|TcpIpOnPort|LogFileWriter|WriteLogLine'
        presets='PresetLoading|PresetLoadingWithAUnit'
        selection=(-R "^(core_tests\.($core)|modules_tests\.($modules)|presets_tests\.($presets))\.")
        ;;
esac

"$root/scripts/build.sh" "$@"

# Tests never see the real user's folders.
scratch_home="$(mktemp -d)"
trap 'rm -rf "$scratch_home"' EXIT

export HOME="$scratch_home"
export XDG_CONFIG_HOME="$scratch_home/.config" XDG_DATA_HOME="$scratch_home/.local/share"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan-suppressions.txt"
unset DISPLAY

"$root/scripts/in-private-network.sh" \
    ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600 "${selection[@]}"

if [ "${#second_selection[@]}" -gt 0 ]; then
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1" "$root/scripts/in-private-network.sh" \
        ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600 "${second_selection[@]}"
fi
