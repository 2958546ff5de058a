#!/usr/bin/env bash
# What CI costs on a small machine with a cold cache: runs .ci/run's stages on a fresh clone
# of this tree's last commit, pinned to a few cores (as a 2-core CI machine runs it) with ccache
# off, and prints each stage's wall time and the total.
#
#   bash scripts/ci-cost.sh                        every stage on cores 0 and 1
#   bash scripts/ci-cost.sh build tests            those stages alone, in that order (without
#                                                  setup the clone links this tree's .tools)
#   CPUS=0-7 bash scripts/ci-cost.sh               on eight cores
#
# A stage that needs an earlier one's output builds it itself (the tests stage builds, the
# sanitizer stages build their own folders), but its time then holds that build too: time
# the stages in order. CPUS is taskset's core list (default 0,1); the jobs of the builds and
# of ctest follow the cores the clone is pinned to. KEEP=1 keeps the clone (and its build
# folders). ccache is off: CCACHE_DISABLE=1 makes the ccache launcher run the compiler
# directly. Other load on the machine stretches these figures: say what ran beside them.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cpus="${CPUS:-0,1}"
work="$(mktemp -d "${TMPDIR:-/tmp}/ci-cost.XXXXXX")"
clone="$work/tollivane"

cleanup() {
  if [ "${KEEP:-0}" = 1 ]; then
    echo "ci-cost: the clone is kept in $clone"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

git clone --quiet --no-hardlinks "$repo" "$clone"
git -C "$clone" checkout --quiet --detach "$(git -C "$repo" rev-parse HEAD)"
# Without the setup stage the clone takes the pinned agent programs this tree installed.
if [ $# -gt 0 ] && [[ " $* " != *" setup "* ]] && [ -e "$repo/.tools" ]; then
  ln -s "$(readlink -f "$repo/.tools")" "$clone/.tools"
fi
echo "ci-cost: $(git -C "$clone" log -1 --format=%h), cores $cpus ($(taskset -c "$cpus" nproc) of $(nproc)), ccache off"
echo "ci-cost: load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

export CCACHE_DISABLE=1
log="$work/ci.log"
status=0
taskset -c "$cpus" bash "$clone/.ci/run" "$@" >"$log" 2>&1 || status=$?
grep '^ci: stage .* took ' "$log" | sed 's/^ci: stage /ci-cost: /' || true
if [ "$status" -ne 0 ]; then
  tail -60 "$log"
  echo "ci-cost: .ci/run failed (exit $status); the whole log: $log"
  KEEP=1
  exit "$status"
fi
awk '/^ci: stage .* took / { total += $(NF-1) } END { printf "ci-cost: total %d s (%.1f min)\n", total, total / 60 }' "$log"
echo "ci-cost: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
