#!/bin/sh
# Builds the libFuzzer target fuzz/config_fuzz.cpp (json_tokenize, config_load, status_render) with
# clang, AddressSanitizer and UBSan, and runs it for a bounded time from the seed corpus.
# It is not part of the CTest run.
#
#   fuzz/run-fuzz.sh [seconds] [extra libFuzzer flags...]     (default: 60 seconds)
#
# Environment: CXX (default clang++), FUZZ_WORK (default build-fuzz/ in the source tree; it holds the
# binary, the grown corpus and any crash-* / leak-* / timeout-* inputs). The committed seeds in
# fuzz/corpus are only read, so a run never changes the tree. Exit status is libFuzzer's: non-zero
# when it found a failing input.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-60}
[ $# -gt 0 ] && shift
work=${FUZZ_WORK:-$root/build-fuzz}
cxx=${CXX:-clang++}

mkdir -p "$work/corpus"
"$cxx" -std=c++17 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$root/src" -I"$root/include" \
    "$here/config_fuzz.cpp" \
    "$root/src/config/json_tokenizer.cpp" "$root/src/config/config_load.cpp" \
    "$root/src/control/proxy_state.cpp" "$root/src/control/status_report.cpp" \
    -pthread -o "$work/config_fuzz"

# The first corpus directory receives new inputs; the seeds are read alongside it.
exec "$work/config_fuzz" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
    -dict="$here/config.dict" -artifact_prefix="$work/" -print_final_stats=1 \
    "$@" "$work/corpus" "$here/corpus"
