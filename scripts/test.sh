#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite: a normal build, then the
# same tests under AddressSanitizer with UndefinedBehaviorSanitizer, then ThreadSanitizer, then
# one smoke run of the benchmark harness.
# Usage: scripts/test.sh [--quick]   (--quick: the normal build's tests only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

bash "$root/scripts/install-deps.sh"

# Half the cores, at most 4: the tests move large transfers and wait on real time, and a machine
# that is overloaded makes their time limits meaningless.
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt 4 ] && jobs=4

run_suite() {
  local dir=$1; shift
  echo "== build $dir $*"
  bash "$root/scripts/build.sh" "$dir" "$@"
  echo "== test $dir"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$jobs")
}

run_suite "$root/build"
bash "$root/scripts/lint.sh" "$root/build"
if [ "$quick" -eq 0 ]; then
  ASAN_OPTIONS=detect_leaks=1 run_suite "$root/build-asan" -DQUORVEL_SANITIZE=address,undefined
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_suite "$root/build-tsan" -DQUORVEL_SANITIZE=thread
  # The benchmark harness once, in its shortest mode, on the normal build: it fails only when a
  # peer answers wrongly or the harness cannot run, never because a figure is low.
  echo "== benchmark smoke run"
  BUILD_DIR="$root/build" RESULTS_MD="$root/build/bench-smoke.md" bash "$root/bench/run.sh" --smoke
fi
echo "== all test suites passed"
