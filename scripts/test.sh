#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite: a normal build and lint, the
# Debian package with its checks, then the same tests under AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer, then each libFuzzer target for a bounded time,
# then one smoke run of the benchmark harness; when the Mbed TLS source for the bundled build is
# there (scripts/fetch-mbedtls-source.sh), the normal tests also run against a
# -DQUORVEL_MBEDTLS=bundled build. Prints how long each stage took.
# Usage: scripts/test.sh [--quick]   (--quick: the normal build's tests and the lint, and the
#        bundled build's tests when its source is there; no package, sanitizers, fuzz or benchmark)
# Environment: FUZZ_SECONDS, run time of each fuzz target (default 60; 0 leaves fuzzing out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1
fuzz_seconds=${FUZZ_SECONDS:-60}

bash "$root/scripts/install-deps.sh"

# Half the cores, at most 4: the tests move large transfers and wait on real time, and a machine
# that is overloaded makes their time limits meaningless.
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt 4 ] && jobs=4

# Every sanitizer report ends the program that made it with a failing status, and so fails its
# test: ASan stops at the first error and looks for leaks at exit; UBSan's checks are compiled
# not to recover (-fno-sanitize-recover=all) and halt_on_error stops any other; TSan stops at its
# first report. Test programs pass them on to the processes they fork. Nothing is suppressed: the
# leak check finds no leak, in Mbed TLS or elsewhere.
asan_options="detect_leaks=1:halt_on_error=1:abort_on_error=0"
ubsan_options="halt_on_error=1:print_stacktrace=1"
tsan_options="halt_on_error=1:second_deadlock_stack=1"

stage_times=""
# Runs a command as a named stage and notes its wall time.
timed() {
  local name=$1; shift
  local started=$SECONDS
  "$@"
  local took=$((SECONDS - started))
  echo "== $name took ${took}s"
  stage_times="$stage_times $name=${took}s"
}

run_suite() {
  local dir=$1; shift
  echo "== build $dir $*"
  timed "build $(basename "$dir")" bash "$root/scripts/build.sh" "$dir" "$@"
  bash "$root/scripts/deps-check.sh" "$dir"
  echo "== test $dir"
  timed "test $(basename "$dir")" bash -c "cd '$dir' && ctest --output-on-failure --timeout 600 -j $jobs"
}

run_suite "$root/build"
timed lint bash "$root/scripts/lint.sh" "$root/build"
if [ -f "$root/third_party/mbedtls/include/mbedtls/build_info.h" ]; then
  run_suite "$root/build-bundled" -DQUORVEL_MBEDTLS=bundled
fi
if [ "$quick" -eq 0 ]; then
  # The Debian package, built into a folder of its own and checked as an operator meets it.
  timed package bash -c "deb=\$(bash '$root/scripts/package.sh' '$root/build-package' | tail -1) &&
    bash '$root/tests/package/package_test.sh' \"\$deb\""
  ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=$ubsan_options \
    run_suite "$root/build-asan" -DQUORVEL_SANITIZE=address,undefined
  TSAN_OPTIONS=$tsan_options UBSAN_OPTIONS=$ubsan_options run_suite "$root/build-tsan" -DQUORVEL_SANITIZE=thread
  # The scale-out check needs root and network namespaces; where it cannot run it says why.
  cluster_status=0
  timed "cluster check" bash "$root/scripts/cluster-check.sh" "$root/build" || cluster_status=$?
  [ "$cluster_status" -eq 0 ] || [ "$cluster_status" -eq 77 ] || exit "$cluster_status"
  if [ "$fuzz_seconds" -gt 0 ]; then
    ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=$ubsan_options FUZZ_WORK="$root/build-fuzz" \
      timed fuzz bash "$root/fuzz/run-fuzz.sh" "$fuzz_seconds"
  fi
  # The benchmark harness once, in its shortest mode, on the normal build: it fails only when a
  # peer answers wrongly or the harness cannot run, never because a figure is low.
  timed "benchmark smoke" env BUILD_DIR="$root/build" RESULTS_MD="$root/build/bench-smoke.md" \
    bash "$root/bench/run.sh" --smoke
fi
echo "== stage times:$stage_times"
echo "== all test suites passed"
