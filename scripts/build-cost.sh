#!/usr/bin/env bash
# What a build costs: the clean build's CPU time (user + system of the compiler and linker
# processes, ccache off) and wall time, then the wall time of a rebuild after touching one
# engine source file and after touching one widely included header.
#
#   bash scripts/build-cost.sh                    this tree
#   bash scripts/build-cost.sh REVISION ...       each tree in turn: a git revision (checked
#                                                 out detached with git worktree) or a folder
#   bash scripts/build-cost.sh OLDREV .           before and after in one run
#   bash scripts/build-cost.sh . .:Check          a tree in a given build type
#
# CPU time is the fair figure: other builds on a shared machine stretch the wall time, not
# the CPU time. ccache is off: CCACHE_DISABLE=1 in the environment makes the ccache launcher
# run the compiler directly. Every build runs in a fresh folder under the temporary folder.
# JOBS sets the parallel jobs of the clean build (default 3), EDIT_JOBS those of the rebuilds
# (default 4); TREE:TYPE or BUILD_TYPE the build type (default: the tree's own); KEEP=1
# keeps the build folders (their .ninja_log holds each file's compile time); TOUCH_SOURCE
# and TOUCH_HEADER name the touched files.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-3}"
edit_jobs="${EDIT_JOBS:-4}"
source_file="${TOUCH_SOURCE:-engine/run/store.cpp}"
header_file="${TOUCH_HEADER:-engine/store/db.h}"
work="$(mktemp -d "${TMPDIR:-/tmp}/build-cost.XXXXXX")"
checkouts=()

cleanup() {
  for c in "${checkouts[@]}"; do
    git -C "$repo" worktree remove --force "$c" >/dev/null 2>&1 || true
  done
  if [ "${KEEP:-0}" = 1 ]; then
    echo "build folders kept under $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

export CCACHE_DISABLE=1
# Bash's time counts the CPU of every process the build waited for (compilers, linkers).
TIMEFORMAT='%U %S %R'

# Runs a command with its output in a log; prints "user system wall" seconds.
timed() {
  local log="$1" t
  shift
  if ! t=$( { time "$@" >"$log" 2>&1; } 2>&1 ); then
    tail -50 "$log" >&2
    return 1
  fi
  echo "$t"
}

# Touches one file of the tree and rebuilds; prints the rebuild's times.
touch_and_rebuild() {
  local src="$1" build="$2" file="$1/$3" u s w
  if [ ! -f "$file" ]; then
    echo "n/a ($3 is not in this tree)"
    return
  fi
  touch "$file"
  read -r u s w < <(timed "$build.touch.log" cmake --build "$build" -j "$edit_jobs")
  echo "${w}s wall (${u}s user + ${s}s system)"
}

measure() {
  local tree="$1" n="$2" type="${BUILD_TYPE:-}" src build rev user sys wall cpu objects
  if [[ "$tree" == *:* ]]; then
    type="${tree##*:}"
    tree="${tree%:*}"
  fi
  if [ -d "$tree" ]; then
    src="$(cd "$tree" && pwd)"
  else
    src="$work/src$n"
    git -C "$repo" worktree add --detach "$src" "$tree" >/dev/null 2>&1
    checkouts+=("$src")
  fi
  rev="$(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo "not a git tree")"
  build="$work/build$n"
  local config=(-S "$src" -B "$build" -G Ninja)
  [ -n "$type" ] && config+=("-DCMAKE_BUILD_TYPE=$type")
  cmake "${config[@]}" >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; return 1; }
  read -r user sys wall < <(timed "$build.log" cmake --build "$build" -j "$jobs")
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
  objects=$(cut -f4 "$build/.ninja_log" | grep -c '\.o$' || true)
  echo "tree:          $tree ($rev, build type ${type:-of the tree})"
  echo "clean build:   ${cpu}s CPU (${user}s user + ${sys}s system), ${wall}s wall, -j$jobs, $objects objects"
  echo "touch source:  $source_file: $(touch_and_rebuild "$src" "$build" "$source_file"), -j$edit_jobs"
  echo "touch header:  $header_file: $(touch_and_rebuild "$src" "$build" "$header_file"), -j$edit_jobs"
}

[ $# -eq 0 ] && set -- "$repo"
n=0
for tree in "$@"; do
  n=$((n + 1))
  measure "$tree" "$n"
done
