#!/usr/bin/env bash
# Configures and builds the library, the demo host and the tests into a build folder.
# Usage: scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
# Environment: JOBS, how many compile jobs run at once (default: every core, which a machine
#              shared with other builds may want lower).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$dir" -j "${JOBS:-$(nproc)}"
