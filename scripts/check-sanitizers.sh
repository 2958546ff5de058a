#!/usr/bin/env bash
# The sanitizer checks, each in a build folder of its own so the normal build stays as
# it is:
#   1. the fuzz targets (clang's libFuzzer with AddressSanitizer and
#      UndefinedBehaviorSanitizer) built in build-fuzz/ and each run for FUZZ_SECONDS
#      (default 60) on a copy of its seed corpus from tests/fuzz/corpus/;
#   2. the tests built with g++ under the same two sanitizers in build-asan/ and run once:
#      on a machine of 8 cores or more the whole suite, on a smaller one the sanitized set
#      (the test programs named in TV_SANITIZED_TESTS in tests/CMakeLists.txt, label
#      `sanitized`): only those programs are built. SANITIZE=all or SANITIZE=set picks one.
# Arguments: "fuzz" or "suite" runs one half only. JOBS sets the build's and the tests'
# parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

cores="$(nproc 2>/dev/null || echo 2)"
jobs="${JOBS:-$cores}"
scope="${SANITIZE:-$([ "$cores" -ge 8 ] && echo all || echo set)}"
case "$scope" in
  all | set) ;;
  *) echo "check-sanitizers: SANITIZE is all or set, not $scope"; exit 2 ;;
esac
fuzz_seconds="${FUZZ_SECONDS:-60}"
what="${1:-all}"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

run_fuzz() {
  local clang=""
  for c in clang++-16 clang++; do
    if command -v "$c" >/dev/null 2>&1; then clang="$c"; break; fi
  done
  [ -n "$clang" ] || { echo "check-sanitizers: no clang++ (scripts/setup.sh installs clang-16)"; return 1; }
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_FUZZ=ON -DTV_TESTS=OFF \
    -DCMAKE_CXX_COMPILER="$clang" >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_all
  for name in json request_line shell; do
    # New inputs go to a working corpus; the seeds in the tree stay as they are.
    local work="build-fuzz/corpus-$name"
    mkdir -p "$work"
    echo "check-sanitizers: fuzz_$name for ${fuzz_seconds}s"
    ./build-fuzz/tests/fuzz/fuzz_$name -max_total_time="$fuzz_seconds" -max_len=65536 -rss_limit_mb=2048 \
      -timeout=10 -print_final_stats=1 "$work" "tests/fuzz/corpus/$name" 2>"build-fuzz/fuzz_$name.log" ||
      { tail -50 "build-fuzz/fuzz_$name.log"; return 1; }
    grep -E '^(stat::number_of_executed_units|Done )' "build-fuzz/fuzz_$name.log" || true
  done
}

run_suite() {
  # -O1 with line tables only: the build is the slow half of this check, and the reports
  # still name file and line.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="-O1 -g1 $sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
  local select=()
  if [ "$scope" = all ]; then
    cmake --build build-asan -j "$jobs"
  else
    cmake --build build-asan -j "$jobs" --target sanitized_tests
    select=(-L sanitized)
  fi
  echo "check-sanitizers: the tests under the sanitizers ($scope)"
  # Threads that serve connections are detached by design and still hold memory when
  # the process ends: leak reports there say nothing. The fuzz targets check for leaks.
  # The tests that drive the real agent programs and the studio, and the flood of waiting
  # hellos, measure time against outside programs and a 180 ms hook budget: under the
  # sanitizers' slowdown on a busy machine they fail by the clock, not by a fault in memory.
  # They run in the normal build; here they are left out.
  local timed='^(RealClaude|RealCodex|StudioFixture|EngineEdges\.ManyConnectionsWaiting)'
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" -E "$timed" "${select[@]}"
}

case "$what" in
  fuzz) run_fuzz ;;
  suite) run_suite ;;
  # Not "run_fuzz && run_suite": set -e does not reach into a function called on the left
  # of &&, where a failed build would go unnoticed.
  all)
    run_fuzz
    run_suite
    ;;
  *) echo "usage: check-sanitizers.sh [fuzz|suite]"; exit 2 ;;
esac
