#!/bin/sh
# Builds every libFuzzer target under fuzz/ with clang, AddressSanitizer and UBSan, and runs each
# for a bounded time from its seed corpus. A target that finds a failing input (crash, sanitizer
# report, leak, broken invariant, time-out) makes the whole run fail, after the others have run.
#
#   fuzz/run-fuzz.sh [seconds] [extra libFuzzer flags...]
#
# Environment:
#   FUZZ_SECONDS  run time of each target when no seconds are given (default 60)
#   FUZZ_TARGETS  the targets to run (default: config request_head forward_head proxy_header per_request h2_session)
#   FUZZ_WORK     build folder (default build-fuzz/ in the source tree). It holds the programs
#                 (fuzz/<target>_fuzz), the grown corpus of each target in corpus/<target>, its
#                 libFuzzer output in logs/<target>.log and any failing input in artifacts/<target>/
#                 (crash-*, leak-*, timeout-*, oom-*). The committed seeds in fuzz/corpus/<target>
#                 are only read, so a run never changes the tree.
#   CC, CXX       the compilers (default clang, clang++)
# Every failing input belongs in fuzz/corpus/<target> and in a test of the normal suite.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${FUZZ_SECONDS:-60}
if [ $# -gt 0 ]; then
    seconds=$1
    shift
fi
targets=${FUZZ_TARGETS:-config request_head forward_head proxy_header per_request h2_session}
work=${FUZZ_WORK:-$root/build-fuzz}

# Only the fuzz programs are built: the library and the tests are not needed here.
cmake -S "$root" -B "$work" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="${CC:-clang}" \
    -DCMAKE_CXX_COMPILER="${CXX:-clang++}" -DQUORVEL_TESTS=OFF -DQUORVEL_FUZZ=ON \
    -DQUORVEL_SANITIZE=address,undefined >/dev/null
programs=""
for target in $targets; do
    programs="$programs ${target}_fuzz"
done
# shellcheck disable=SC2086
cmake --build "$work" -j "$(nproc)" --target $programs

# Reports stop the program at once, with a stack; leaks count as failures too.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=0}
UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS UBSAN_OPTIONS

failed=""
for target in $targets; do
    case $target in
        config) dict=$here/config.dict; max_len=4096 ;;
        proxy_header) dict=$here/proxy.dict; max_len=1100 ;;
        *) dict=$here/http.dict; max_len=16400 ;;
    esac
    mkdir -p "$work/corpus/$target" "$work/artifacts/$target" "$work/logs"
    log=$work/logs/$target.log
    echo "== fuzz $target for ${seconds}s"
    # The first corpus folder receives new inputs; the seeds are read alongside it.
    if "$work/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=20 -max_len="$max_len" \
        -dict="$dict" -artifact_prefix="$work/artifacts/$target/" -print_final_stats=1 \
        "$@" "$work/corpus/$target" "$here/corpus/$target" >"$log" 2>&1; then
        grep -E '^(Done|stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb))' "$log"
    else
        tail -n 60 "$log" >&2
        echo "== fuzz $target FAILED: failing input in $work/artifacts/$target/, output in $log" >&2
        failed="$failed $target"
    fi
done
if [ -n "$failed" ]; then
    echo "== fuzzing found failures in:$failed" >&2
    exit 1
fi
echo "== fuzz targets clean"
