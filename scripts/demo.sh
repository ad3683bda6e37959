#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the demo: the proxy in front of a real backend.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build"
bash "$root/demo/run-demo.sh" "$@"
