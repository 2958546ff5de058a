#!/usr/bin/env bash
# Installs the Debian packages that building and testing Tollivane need. Safe to run again.
set -euo pipefail

packages=(
  # compiler and build
  build-essential cmake ninja-build ccache mold pkg-config git
  # libraries
  libsqlite3-dev sqlite3 nlohmann-json3-dev libfmt-dev libsodium-dev libssl-dev
  libsecret-1-dev libglib2.0-dev libicu-dev libhowardhinnant-date-dev tzdata
  # tests
  libgtest-dev libgmock-dev python3
  # fuzz targets (libFuzzer with the sanitizers; clang 16 is the first Debian 12 clang that
  # compiles libstdc++ 12's std::expected)
  clang-16 libclang-rt-16-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Node and npm bring the agent program the tests run. The Debian packages are used only when
# no node or npm is on the machine: another build of nodejs may already provide npm and
# conflict with Debian's npm package.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -y
  $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Claude Code, pinned, into the repository's own .tools/npm (ignored by git), for the tests
# that find and run the real program. Skipped when that version is already there.
claude_code_version=2.1.349
tools_npm="$(cd "$(dirname "$0")/.." && pwd)/.tools/npm"
claude_code_dir="$tools_npm/node_modules/@anthropic-ai/claude-code"
installed_version=""
if [ -f "$claude_code_dir/package.json" ]; then
  installed_version=$(node -p 'require(process.argv[1]).version' "$claude_code_dir/package.json" 2>/dev/null || true)
fi
if [ "$installed_version" != "$claude_code_version" ] || [ ! -x "$tools_npm/node_modules/.bin/claude" ]; then
  mkdir -p "$tools_npm"
  npm install --prefix "$tools_npm" --no-audit --no-fund --no-save --loglevel=error \
    "@anthropic-ai/claude-code@$claude_code_version"
fi
