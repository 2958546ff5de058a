#!/usr/bin/env bash
# Proves tests/check_layers.sh on small trees planted in a temp folder: each case writes a
# floors file and a few sources, runs the check, and wants its exit status and a line of
# its output. Usage: check_layers_catches.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# plant FILE LINE... : writes the lines into FILE under the case's tree.
plant() {
  local file="$tree/$1"
  shift
  [ -d "${file%/*}" ] || mkdir -p "${file%/*}"
  printf '%s\n' "$@" >"$file"
}

# expect STATUS PATTERN NAME : runs the check on the case's tree; its status must be STATUS
# and a line of its output must match the extended regular expression PATTERN.
expect() {
  local want="$1" pattern="$2" name="$3" out status=0
  out="$(bash "$here/check_layers.sh" "$tree" 2>&1)" || status=$?
  if [ "$status" -ne "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL $name: status $status (wanted $want), output:"
    sed 's/^/    /' <<<"$out"
    failed=1
  else
    echo "ok   $name"
  fi
}

# A tree of three floors, planted once; each case starts from a copy and adds to it.
tree="$work/start"
plant engine/floors.txt "# lowest first" "engine/base" "engine/low engine/side" "engine/high"
plant engine/base/text.h '#pragma once' '#include <string>'
plant engine/low/a.cpp '#include "engine/low/a.h"' '#include "engine/base/text.h"' '#include "platform/files.h"'
plant engine/low/a.h '#pragma once'
plant engine/side/s.h '#pragma once' '#include "engine/base/text.h"'
plant engine/high/b.h '#pragma once' '#include "engine/low/a.h"' '#include "engine/side/s.h"'
fresh() {
  tree="$work/$1"
  cp -R "$work/start" "$tree"
}

fresh clean
expect 0 'go down their floors \(0 allowed exceptions left\); the folders form no cycle' "a tree that keeps its floors passes"

fresh upward
plant engine/low/a.cpp '#include "engine/low/a.h"' '// why' '#include "engine/high/b.h"'
expect 1 '^engine/low/a.cpp:3 includes "engine/high/b.h", upward: engine/high is above engine/low$' \
  "an upward include is named with its line"

fresh base_up
plant engine/base/text.h '#pragma once' '#include "engine/low/a.h"'
expect 1 '^engine/base/text.h:2 includes "engine/low/a.h", upward' "the lowest floor includes nothing above it"

fresh sideways
plant engine/side/s.h '#pragma once' '#include "engine/low/a.h"'
expect 1 '^engine/side/s.h:2 includes "engine/low/a.h", sideways: engine/low shares the floor of engine/side$' \
  "a sideways include needs a line of the floors file"

fresh sideways_listed
plant engine/side/s.h '#pragma once' '#include "engine/low/a.h"'
printf 'sideways engine/side engine/low\n' >>"$tree/engine/floors.txt"
expect 0 'the folders form no cycle' "a listed sideways include passes"

fresh sideways_cycle
plant engine/side/s.h '#pragma once' '#include "engine/low/a.h"'
plant engine/low/a.h '#pragma once' '#include "engine/side/s.h"'
printf 'sideways engine/side engine/low\nsideways engine/low engine/side\n' >>"$tree/engine/floors.txt"
expect 1 '^cycle between folders: engine/low, engine/side; for one: engine/low -> engine/side \(engine/low/a.h:2\) -> engine/low \(engine/side/s.h:2\)$' \
  "sideways lines both ways make a cycle, which fails"

fresh sideways_apart
printf 'sideways engine/high engine/low\n' >>"$tree/engine/floors.txt"
expect 1 'floors.txt:[0-9]+: sideways joins folders of one floor, not engine/high and engine/low' \
  "a sideways line between floors is refused"

fresh allowed
plant engine/low/a.cpp '#include "engine/high/b.h"'
printf 'allow engine/low/a.cpp engine/high/b.h\n' >>"$tree/engine/floors.txt"
expect 0 '\(1 allowed exceptions left\); no cycle between folders but those the exceptions keep' \
  "an allowed upward include passes"

fresh allowed_cycle
plant engine/low/a.cpp '#include "engine/high/b.h"'
printf 'allow engine/low/a.cpp engine/high/b.h\n' >>"$tree/engine/floors.txt"
expect 0 '^  engine/low, engine/high; for one: engine/low -> engine/high \(engine/low/a.cpp:1\) -> engine/low \(engine/high/b.h:2\)$' \
  "a cycle that an exception keeps is listed"

fresh stale_allow
printf '# moved\nallow engine/low/a.cpp engine/high/b.h\n' >>"$tree/engine/floors.txt"
expect 1 '^engine/floors.txt:6: engine/low/a.cpp no longer needs the exception for "engine/high/b.h"; remove the line$' \
  "an exception no include needs is refused"

fresh unplaced
plant engine/loose/c.cpp '#include "engine/base/text.h"'
expect 1 '^engine/loose/c.cpp: its folder engine/loose is on no floor of engine/floors.txt$' \
  "a folder missing from the floors fails"

fresh unknown_target
plant engine/high/b.h '#pragma once' '#include "engine/nowhere/x.h"'
expect 1 '^engine/high/b.h:2 includes "engine/nowhere/x.h", from engine/nowhere, which is on no floor$' \
  "an include of a folder on no floor fails"

fresh empty_floor
printf 'engine/gone\n' >>"$tree/engine/floors.txt"
expect 1 '^engine/floors.txt: engine/gone holds no source$' "a floor folder without sources is refused"

fresh twice
printf 'engine/low\n' >>"$tree/engine/floors.txt"
expect 1 'floors.txt:5: engine/low is on two floors' "a folder on two floors is refused"

fresh test_support
plant engine/low/a.cpp '#include "tests/support/temp_dir.h"'
plant engine/low/a_test.cpp '#include "tests/support/temp_dir.h"' '#include "engine/low/a.h"'
expect 1 '^engine/low/a.cpp:1 includes "tests/support/temp_dir.h"; only tests use tests/support/$' \
  "only tests include the test support"
if grep -q 'a_test.cpp' <<<"$(bash "$here/check_layers.sh" "$tree" 2>&1 || true)"; then
  echo "FAIL a test's include of the test support was refused"
  failed=1
fi

fresh outside
plant hook_main/main.cpp '#include "engine/base/text.h"' '#include "engine/high/b.h"'
plant src/main.cpp '#include "engine/high/b.h"' '#include "hook_main/main.h"'
plant hook_main/main.h '#pragma once'
plant engine/floors.txt "engine/base" "hook_main" "engine/low engine/side" "engine/high" "src"
expect 1 '^hook_main/main.cpp:2 includes "engine/high/b.h", upward: engine/high is above hook_main$' \
  "the program folders keep their floors too"

fresh no_floors
rm "$tree/engine/floors.txt"
expect 1 '^no floors file: ' "a tree without a floors file fails"

exit "$failed"
