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
case "${1:-}" in
    --sanitizers)
        # Everything, the host probe's VST3 and VST2 runs included, with the
        # leak check (the probe sets what the sanitizer runtime needs to
        # scan a loaded plug-in, and releases the plug-in only once its
        # message loop has stopped: tools/host_probe).
        build_dir="$root/build-asan"
        ;;
    --thread-sanitizer)
        build_dir="$root/build-tsan"
        # Every test that runs our threads: the UDP hub and receiver, the
        # control sender, the instance registry, announcements, the device
        # search and finder, the HTTP client, the log writer, the device
        # link, the pools that end their idle threads, the copy of the
        # state's root that other threads read, restores that probe a unit,
        # instance shutdown, and presets loaded while a unit is linked.
        core='StreamHub|StreamHubLifetime|ReceiverAlone|StateStream|DeviceStateIntake|KnobSender|ControlPath|IdentifyBlink'
        core+='|UnitHttpRequest|Registry|ProcessWideRegistry|Announcements|TwoListeners|ProcessorFrame'
        core+='|Restore|RestoreWhileBound|RestoreWhileBoundToASilentUnit|DeviceLink|DeviceLinkOnSubnet|DeviceSettingsOnSubnet'
        core+='|AudioHandOff|AudioThreadAutomation|ReceiverRepeats'
        modules='DeviceSearch|DeviceSearchOnLoopback|DeviceSearchOnSubnet|SecondSweep|DiscoverySweep|DiscoveryFlood'
        modules+='|DiscoveryWithoutNetwork|FinderTest|TcpIpTest|TcpIpOnPort|LogFileWriter|WriteLogLine|OnDemandThreadPool'
        presets='PresetLoading|PresetLoadingWithAUnit'
        common='RootPropertyMirror'
        selection=(-R "^(common_tests\.($common)|core_tests\.($core)|modules_tests\.($modules)|presets_tests\.($presets))\.")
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
