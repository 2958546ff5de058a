#!/usr/bin/env bash
# Checks that the hook program, which starts for every shell command of an agent, loads no
# library of the database, the vault or the desktop, and carries none of the engine's
# database or host code. Usage: check_hook_links.sh HOOK_PROGRAM
set -euo pipefail
hook="$1"
bad=0
needed="$(readelf -d "$hook" | awk '/NEEDED/ { print $NF }')"
for lib in libsqlite3 libsecret libgio libglib libsodium libicu libcurl libssl; do
  if grep -q "$lib" <<<"$needed"; then
    echo "$hook loads $lib"
    bad=1
  fi
done
# Demangled names of the database wrapper and the engine host.
symbols="$(nm -C "$hook" 2>/dev/null || true)"
if grep -qE ' tv::(Db|Conn|EngineContext|HostState)\b' <<<"$symbols"; then
  echo "$hook holds database or host code"
  bad=1
fi
[ "$bad" -eq 0 ] && echo "the hook program links the lower layers alone"
exit "$bad"
