#!/usr/bin/env bash
# Configures (once) and builds everything into build/. TV_BUILD_TYPE picks the build type:
# RelWithDebInfo (the default, as the programs ship) or Check (CI's quicker build for the
# tests); a build folder of another type is configured again.
set -euo pipefail
cd "$(dirname "$0")/.."
type="${TV_BUILD_TYPE:-RelWithDebInfo}"
if [ ! -f build/build.ninja ] || ! grep -qx "CMAKE_BUILD_TYPE:STRING=$type" build/CMakeCache.txt; then
  cmake -S . -B build -G Ninja "-DCMAKE_BUILD_TYPE=$type"
fi
cmake --build build
