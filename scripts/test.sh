#!/usr/bin/env bash
# Builds and runs every test. Extra arguments go to ctest (for example -R DbOpen).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j "$jobs" "$@"
