#!/usr/bin/env bash
# Checks that the engine's lower folders include only what they may: base/ nothing of the
# engine but itself, store/ base/ alone, and the shell analysis (which the hook program
# links without the database) base/ alone, and the hook program's modes base/ and the shell
# analysis alone. Operating-system headers of platform/ are allowed
# everywhere, and test files may also use the shared test support.
# Usage: check_layers.sh SOURCE_DIR    Exits 1 and lists each offending line.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

# folder, then the include prefixes its files may use besides system headers
rules=(
  "engine/base|engine/base/ platform/"
  "engine/store|engine/base/ engine/store/ platform/"
  "engine/permit/shell|engine/base/ engine/permit/shell/ platform/"
  "engine/hook_program|engine/base/ engine/permit/shell/ engine/hook_program/ platform/"
)

bad=0
for rule in "${rules[@]}"; do
  folder="${rule%%|*}"
  allowed="${rule#*|}"
  [ -d "$root/$folder" ] || { echo "missing folder: $folder"; bad=1; continue; }
  while IFS= read -r -d '' file; do
    extra=""
    case "$file" in *_test.cpp|*_bench.cpp) extra="tests/support/" ;; esac
    while IFS= read -r hit; do
      [ -n "$hit" ] || continue
      line="${hit%%:*}"
      target="$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$hit")"
      ok=0
      for prefix in $allowed $extra; do
        [[ "$target" == "$prefix"* ]] && ok=1
      done
      if [ "$ok" -eq 0 ]; then
        echo "${file#"$root"/}:$line includes \"$target\", outside what $folder may use"
        bad=1
      fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
  done < <(find "$root/$folder" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done

if [ "$bad" -ne 0 ]; then
  exit 1
fi
echo "layers: every include of the checked folders stays inside its allowed folders"
