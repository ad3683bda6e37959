#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the demo: quorvel-proxy in front of two real
# backends, until Ctrl-C (or, without a terminal or with --once, stopping by itself).
# Usage: scripts/demo.sh [--once]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build"
BUILD_DIR=$root/build bash "$root/demo/run-demo.sh" "$@"
