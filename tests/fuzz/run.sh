#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time:
#   sh tests/fuzz/run.sh <build folder> <seconds per target> [target...]
# FUZZ_JOBS targets run side by side (default 1); FUZZ_THREADS=1 runs them on one thread instead of
# four, as the tool runs on one CPU. Each target's corpus grows in
# <build folder>/corpus/<target>, seeded from tests/fuzz/corpus and tests/fuzz/regressions;
# a failing input lands in <build folder>/findings/<target>/. Exits 1 if any target found one.
set -eu

if [ "$#" -lt 2 ]; then
    echo "usage: sh tests/fuzz/run.sh <build folder> <seconds per target> [target...]"
    exit 2
fi
build=$1
seconds=$2
shift 2
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
jobs=${FUZZ_JOBS:-1}
targets=${*:-"parse_number put_fixed scan_table vcf_table rsqr params whole_run whole_run_vcf"}

# clang and its libFuzzer runtime, from Debian's packages: installed when run as root (as
# scripts/install-deps.sh does for the rest), else the apt-get line to run is printed.
find_clang() {
    cxx=${FUZZ_CXX:-}
    if [ -z "$cxx" ]; then
        for c in clang++ clang++-14; do
            if command -v "$c" >/dev/null 2>&1; then
                cxx=$c
                break
            fi
        done
    fi
    [ -n "$cxx" ] && [ -f "$("$cxx" --print-runtime-dir 2>/dev/null)/libclang_rt.fuzzer-x86_64.a" ]
}
if ! find_clang; then
    packages="clang libclang-rt-14-dev"
    if [ "$(id -u)" -ne 0 ]; then
        echo "The fuzz targets need clang and its fuzzer runtime: sudo apt-get install -y $packages" >&2
        exit 1
    fi
    echo "fuzz: installing $packages"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # shellcheck disable=SC2086 # a list of package names
    apt-get install -y --no-install-recommends $packages
    find_clang || { echo "fuzz: clang's fuzzer runtime is still missing" >&2; exit 1; }
fi

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DFUZZ_EXTRA_FLAGS="${FUZZ_EXTRA_FLAGS:-}" >/dev/null
cmake --build "$build" -j "$(nproc)"

# Longest input each target is given: a word, a double, or a small file or study.
max_len() {
    case $1 in
        parse_number) echo 128 ;;
        put_fixed) echo 16 ;;
        params) echo 1024 ;;
        *) echo 4096 ;;
    esac
}

run_one() {
    t=$1
    mkdir -p "$build/corpus/$t" "$build/findings/$t"
    cp "$here/corpus/$t/"* "$build/corpus/$t/"
    if [ -d "$here/regressions/$t" ]; then
        find "$here/regressions/$t" -type f -exec cp {} "$build/corpus/$t/" \;
    fi
    log="$build/findings/$t/log.txt"
    echo "fuzz_$t: ${seconds}s, log in $log"
    if "$build/fuzz_$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=60 -rss_limit_mb=4096 \
        -dict="$here/numbers.dict" -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
        "$build/corpus/$t" >"$log" 2>&1; then
        echo "fuzz_$t: no finding ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
    else
        echo "fuzz_$t: FOUND A FAILURE; see $log and $build/findings/$t/." \
            "Keep the input in tests/fuzz/regressions/$t/."
        return 1
    fi
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# What leaks inside htslib rather than in the tool (see the file).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/../lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
running=0
pids=""
for t in $targets; do
    run_one "$t" &
    pids="$pids $!"
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        for p in $pids; do
            wait "$p" || status=1
        done
        pids=""
        running=0
    fi
done
for p in $pids; do
    wait "$p" || status=1
done
exit "$status"
