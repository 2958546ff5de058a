#!/usr/bin/env bash
# Checks the engine's floors: every include of a source under engine/, src/ and hook_main/
# goes to its own folder, to a folder on a lower floor, to platform/, to a folder of its own
# floor that a "sideways" line names, or (tests alone) to tests/support/. The floors are read
# from engine/floors.txt; its "allow" lines let listed includes run upward until they are
# moved, and an "allow" line that no include needs any more is refused, so the list only
# shrinks. The check also looks for cycles between folders: a cycle the floors themselves let
# through (sideways lines) fails, one that only the allowed includes keep is listed.
# Usage: check_layers.sh [SOURCE_DIR]    Exits 1 and lists each offending line.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
floors="engine/floors.txt"
cd "$root"
[ -f "$floors" ] || { echo "no floors file: $root/$floors"; exit 1; }

tops=()
for top in engine src hook_main; do [ -d "$top" ] && tops+=("$top"); done
sources="$(find "${tops[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) \
  -not -path '*/testdata/*' | LC_ALL=C sort)"
[ -n "$sources" ] || { echo "no sources under $root/engine, src or hook_main"; exit 1; }

{
  printf 'F %s\n' $sources
  # Paths hold no colon or space, so "path:line:text" splits at the first two colons.
  xargs grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' <<<"$sources" || true
} | awk -v floors="$floors" '
function dir_of(path,    d) {
  d = path
  if (sub(/\/[^\/]*$/, "", d) == 0) return "."
  return d
}
function is_test(path,    base) {
  base = path
  sub(/.*\//, "", base)
  return base ~ /_test\.cpp$/ || base ~ /_bench\.cpp$/ || base ~ /_fixture\.h$/ || base ~ /^test_[a-z_]*\.h$/
}
function fail(text) { print text; bad = 1 }
function edge_add(from, to, where, excepted,    k) {
  k = from SUBSEP to
  if (!(k in edge)) { edge[k] = 1; adj[from] = adj[from] " " to; example[k] = where }
  if (!excepted) plain[k] = 1
}
# Tarjan: strongly connected parts of the folder graph; only_plain leaves out the edges that
# exist through allowed includes alone.
function connect(v,    n, targets, i, w, k, member) {
  num[v] = low[v] = ++counter
  stack[++top] = v; on_stack[v] = 1
  n = split(adj[v], targets, " ")
  for (i = 1; i <= n; i++) {
    w = targets[i]; k = v SUBSEP w
    if (only_plain && !(k in plain)) continue
    if (!(w in num)) { connect(w); if (low[w] < low[v]) low[v] = low[w] }
    else if (on_stack[w] && num[w] < low[v]) low[v] = num[w]
  }
  if (low[v] == num[v]) {
    parts++; size[parts] = 0
    do {
      member = stack[top--]; on_stack[member] = 0
      part_of[member] = parts; size[parts]++
    } while (member != v)
  }
}
# One cycle through start inside its part (the folders of one cycle or more), found breadth
# first, with an include for each step.
function cycle_text(start,    queue, head, tail, seen, from, v, n, targets, i, w, k, chain, steps, text) {
  head = 1; tail = 0; queue[++tail] = start
  while (head <= tail) {
    v = queue[head++]
    n = split(adj[v], targets, " ")
    for (i = 1; i <= n; i++) {
      w = targets[i]; k = v SUBSEP w
      if (only_plain && !(k in plain)) continue
      if (part_of[w] != part_of[start]) continue
      if (w == start) {
        steps = 0; chain[++steps] = start; chain[++steps] = v
        while (v != start) { v = from[v]; chain[++steps] = v }
        text = start
        for (i = steps; i > 1; i--) text = text " -> " chain[i - 1] " (" example[chain[i] SUBSEP chain[i - 1]] ")"
        return text
      }
      if (!(w in seen)) { seen[w] = 1; from[w] = v; queue[++tail] = w }
    }
  }
  return start
}
function cycles_find(plain_only,    i, j, v, p, count, text, done_part) {
  only_plain = plain_only; counter = 0; top = 0; parts = 0
  split("", num); split("", low); split("", on_stack); split("", part_of); split("", size)
  for (i = 1; i <= names; i++) if (!(order[i] in num)) connect(order[i])
  count = 0
  for (i = 1; i <= names; i++) {
    v = order[i]; p = part_of[v]
    if (size[p] < 2 || (p in done_part)) continue
    done_part[p] = 1; count++
    text = ""
    for (j = i; j <= names; j++) if (part_of[order[j]] == p) text = text (text == "" ? "" : ", ") order[j]
    cycle_line[count] = text "; for one: " cycle_text(v)
  }
  return count
}
BEGIN {
  bad = 0; level = 0; names = 0
  while ((got = (getline line < floors)) > 0) {
    number++
    sub(/#.*/, "", line)
    n = split(line, word, " ")
    if (n == 0) continue
    if (word[1] == "allow" || word[1] == "sideways") {
      if (n != 3) { fail(floors ":" number ": \"" word[1] "\" takes two names"); continue }
      if (word[1] == "allow") { allow[word[2] SUBSEP word[3]] = number; continue }
      side[word[2] SUBSEP word[3]] = number
      side_from[number] = word[2]; side_to[number] = word[3]
      continue
    }
    level++
    for (i = 1; i <= n; i++) {
      if (word[i] in floor) { fail(floors ":" number ": " word[i] " is on two floors"); continue }
      floor[word[i]] = level; order[++names] = word[i]
    }
  }
  if (got < 0) { fail("cannot read " floors); exit 1 }
  for (k in side) {
    a = side_from[side[k]]; b = side_to[side[k]]
    if (!(a in floor) || !(b in floor) || floor[a] != floor[b])
      fail(floors ":" side[k] ": sideways joins folders of one floor, not " a " and " b)
  }
}
$1 == "F" {
  files++
  d = dir_of($2)
  has_source[d] = 1
  if (!(d in floor) && !(d in unplaced)) {
    unplaced[d] = 1
    fail($2 ": its folder " d " is on no floor of " floors)
  }
  next
}
{
  rest = $0
  i = index(rest, ":"); path = substr(rest, 1, i - 1); rest = substr(rest, i + 1)
  i = index(rest, ":"); at = substr(rest, 1, i - 1)
  if (!match(rest, /"[^"]*"/)) next
  target = substr(rest, RSTART + 1, RLENGTH - 2)
  d = dir_of(path); td = dir_of(target); where = path ":" at
  if (td == d || target ~ /^platform\//) next
  if (target ~ /^tests\/support\//) {
    if (!is_test(path)) fail(where " includes \"" target "\"; only tests use tests/support/")
    next
  }
  if (!(d in floor)) next
  if ((td in floor) && (floor[td] < floor[d] || (d SUBSEP td) in side)) { edge_add(d, td, where, 0); next }
  k = path SUBSEP target
  if (k in allow) { used[k] = 1; if (td in floor) edge_add(d, td, where, 1); next }
  if (!(td in floor)) fail(where " includes \"" target "\", from " td ", which is on no floor")
  else if (floor[td] == floor[d]) fail(where " includes \"" target "\", sideways: " td " shares the floor of " d)
  else fail(where " includes \"" target "\", upward: " td " is above " d)
}
END {
  for (i = 1; i <= names; i++)
    if (!(order[i] in has_source)) fail(floors ": " order[i] " holds no source")
  excepted = 0
  for (k in allow) {
    excepted++
    if (!(k in used)) {
      split(k, pair, SUBSEP)
      fail(floors ":" allow[k] ": " pair[1] " no longer needs the exception for \"" pair[2] "\"; remove the line")
    }
  }
  n = cycles_find(1)
  for (i = 1; i <= n; i++) fail("cycle between folders: " cycle_line[i])
  kept = 0
  if (n == 0) kept = cycles_find(0)
  if (kept > 0) {
    print "cycles that allowed includes keep (they end with the exceptions):"
    for (i = 1; i <= kept; i++) print "  " cycle_line[i]
  }
  if (bad) exit 1
  printf "floors: the includes of %d files go down their floors (%d allowed exceptions left); ", files, excepted
  if (kept > 0) print "no cycle between folders but those the exceptions keep"
  else print "the folders form no cycle"
}'
