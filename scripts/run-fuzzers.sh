#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/: clang, libFuzzer, AddressSanitizer and
# UBSan) and runs each on its seed corpus (fuzz/corpus/<target>/) for a
# bounded time, all at once, inside one private network namespace.
#   scripts/run-fuzzers.sh                       every target for 30 s (CI)
#   scripts/run-fuzzers.sh 600                   every target for 600 s
#   scripts/run-fuzzers.sh 600 unit_pages ...    only these targets
#   FUZZ_WORKERS=4 scripts/run-fuzzers.sh 3600   four processes per target
#     (libFuzzer's fork mode: they share the target's corpus, and the
#     executions printed are those of all four)
#   scripts/run-fuzzers.sh 3600 preset_load:6 unit_pages
#                                                workers for one target
#   FUZZ_RUNS=10000000 ...                       a target stops once it has
#                                                run that many inputs
# Exits non-zero when any target crashes, hangs, leaks, trips a sanitizer or
# breaks one of the rules it checks. The input that did it is kept in
# build-fuzz/artifacts/<target>/; the inputs found on the way collect in
# build-fuzz/corpus/<target>/ (not checked in).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$root/build-fuzz"

# Longest time one input may take before it counts as a hang.
per_input_timeout=10

run_targets() {
    local seconds="$1"
    shift

    export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

    local -A pids=()
    local target

    local -A workersOf=()
    local targets=() entry
    for entry in "$@"; do
        target="${entry%%:*}"
        targets+=("$target")
        workersOf[$target]="${FUZZ_WORKERS:-1}"
        if [ "$entry" != "$target" ]; then
            workersOf[$target]="${entry#*:}"
        fi
    done
    set -- "${targets[@]}"

    local runs_limit=()
    if [ -n "${FUZZ_RUNS:-}" ]; then
        runs_limit=(-runs="$FUZZ_RUNS")
    fi

    for target in "$@"; do
        local parallel=()
        if [ "${workersOf[$target]}" -gt 1 ]; then
            parallel=(-fork="${workersOf[$target]}")
        fi
        mkdir -p "$build_dir/corpus/$target" "$build_dir/artifacts/$target" "$build_dir/logs"
        "$build_dir/fuzz/${target}_fuzzer" \
            -max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb=2048 -print_final_stats=1 \
            "${parallel[@]}" "${runs_limit[@]}" \
            -dict="$root/fuzz/dict/$target.dict" -artifact_prefix="$build_dir/artifacts/$target/" \
            "$build_dir/corpus/$target" "$root/fuzz/corpus/$target" \
            > "$build_dir/logs/$target.log" 2>&1 &
        pids[$target]=$!
    done

    local failed=0
    printf '%-16s %12s %8s %6s %7s  %s\n' target executions exec/s cov features result

    for target in "$@"; do
        local result=ok
        wait "${pids[$target]}" || result="FAILED ($?)"

        # libFuzzer's final figures, and the coverage of its last status line.
        local log="$build_dir/logs/$target.log"
        local runs rate status cov ft
        runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
        rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
        status="$(grep -aE '^#[0-9]+' "$log" | tail -n 1 || true)"
        if [ "${workersOf[$target]}" -gt 1 ]; then
            # Fork mode prints no final figures; its status lines count the
            # executions of every worker: "#N: cov: .. exec/s R .. time: Ts".
            runs="$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<< "$status")"
            local took
            took="$(sed -n 's/.* time: \([0-9]*\)s.*/\1/p' <<< "$status")"
            if [ -n "$runs" ] && [ "${took:-0}" -gt 0 ]; then
                rate=$((runs / took))
            fi
        fi
        cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$status")"
        ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$status")"
        printf '%-16s %12s %8s %6s %7s  %s\n' "$target" "${runs:--}" "${rate:--}" "${cov:--}" "${ft:--}" "$result"

        if [ "$result" != ok ]; then
            failed=1
        fi
    done

    for target in "$@"; do
        local log="$build_dir/logs/$target.log"

        if grep -aqE 'ERROR: libFuzzer|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|broken rule' "$log"; then
            echo
            echo "== $target: $log"
            grep -aE -A40 'broken rule|runtime error:|ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)' "$log" | head -n 60 || true
            echo "reproduce: scripts/in-private-network.sh $build_dir/fuzz/${target}_fuzzer <input from $build_dir/artifacts/$target/>"
        fi
    done

    return "$failed"
}

# Second stage: already inside the private network namespace.
if [ "${1:-}" = "--in-private-network" ]; then
    shift
    run_targets "$@"
    exit $?
fi

seconds="${1:-30}"
if [ "$#" -gt 0 ]; then
    shift
fi

if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || ! [[ "${FUZZ_WORKERS:-1}" =~ ^[1-9][0-9]*$ ]] \
    || ! [[ "${FUZZ_RUNS:-1}" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [seconds per target] [target ...]" >&2
    exit 2
fi

targets=("$@")
for entry in "${targets[@]}"; do
    if ! [[ "$entry" =~ ^[a-z_]+(:[1-9][0-9]*)?$ ]] || [ ! -d "$root/fuzz/corpus/${entry%%:*}" ]; then
        echo "$0: no fuzz target '$entry' (a target is a folder of fuzz/corpus, optionally :workers)" >&2
        exit 2
    fi
done
if [ "${#targets[@]}" -eq 0 ]; then
    for corpus in "$root"/fuzz/corpus/*/; do
        targets+=("$(basename "$corpus")")
    done
fi

# Debian's clang and its libFuzzer runtime.
runtime_dir="$(clang++-14 --print-runtime-dir 2> /dev/null || true)"
if [ -z "$runtime_dir" ] || [ ! -e "$runtime_dir/libclang_rt.fuzzer-x86_64.a" ]; then
    sudo_if_needed=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo_if_needed=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_if_needed[@]}" apt-get install -y -qq --no-install-recommends clang-14 libclang-rt-14-dev > /dev/null
fi

launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DHALVORA_FUZZ=ON -DHALVORA_BUILD_TESTS=OFF "${launcher[@]}" > /dev/null
mkdir -p "$build_dir"
log="$build_dir/build.log"
if ! cmake --build "$build_dir" --parallel "$(nproc)" --target halvora_fuzzers > "$log" 2>&1; then
    grep -E -A4 "error|FAILED" "$log" | head -n 120
    echo "build: failed; the whole log is in $log" >&2
    exit 1
fi
echo "build: $build_dir ready; fuzzing ${#targets[@]} targets for $seconds s each"

# The targets never see the real user's folders; their scratch folders go
# below this temporary folder, which goes at the end.
# In memory where the machine has it: two targets write a file per input.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    scratch="$(mktemp -d -p /dev/shm)"
else
    scratch="$(mktemp -d)"
fi
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" TMPDIR="$scratch"
export XDG_CONFIG_HOME="$scratch/.config" XDG_DATA_HOME="$scratch/.local/share"

"$root/scripts/in-private-network.sh" bash "$root/scripts/run-fuzzers.sh" --in-private-network "$seconds" "${targets[@]}"
