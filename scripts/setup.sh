#!/usr/bin/env bash
# Installs the Debian packages that building and testing Tollivane need. Safe to run again.
set -euo pipefail

packages=(
  # compiler and build
  build-essential cmake ninja-build ccache mold pkg-config git
  # the hook program's lean link (lld drops the libraries of code it never calls)
  lld
  # libraries
  libsqlite3-dev sqlite3 nlohmann-json3-dev libfmt-dev libsodium-dev libssl-dev
  libsecret-1-dev libglib2.0-dev libicu-dev libhowardhinnant-date-dev tzdata libbrotli-dev
  libcurl4-openssl-dev
  # the LAN announcement (the daemon and its browser for the tests)
  libavahi-client-dev avahi-daemon avahi-utils
  # the studio's window, tray and notifications
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  # tests
  libgtest-dev libgmock-dev python3 openssl
  # diffs checked by applying them; the ignore-file oracle of the project index
  patch ripgrep
  # fuzz targets (libFuzzer with the sanitizers; clang 16 is the first Debian 12 clang that
  # compiles libstdc++ 12's std::expected)
  clang-16 libclang-rt-16-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
  # the fake tray watcher and notification service of the tray tests
  python3-dbus
  xvfb xauth libx11-dev libcairo2-dev
  # the web page's tests drive a headless browser (Japanese screenshots need the CJK fonts)
  chromium fonts-noto-cjk
  # Claude Code in a console window of its own runs in a tmux session
  tmux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Node and npm bring the agent program the tests run and build the studio's web page. The Debian packages are used only when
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

# The agent programs the tests run, pinned, into the repository's own .tools/npm (ignored by
# git): Claude Code and Codex (whose Linux x64 build comes as an optional dependency), and
# ccusage, the independent reader of Claude Code's token counts that the usage tests compare
# with; and the agent-client protocol's library (with zod, which it checks messages with), in
# which the tests write their stand-in for Grok. Skipped when all versions are there. All are
# named in one install: npm drops the packages of the folder that an install does not name.
claude_code_version=2.1.349
codex_version=0.177.3
ccusage_version=18.0.11
acp_sdk_version=2.12.1
zod_version=4.6.7
tools_npm="$(cd "$(dirname "$0")/.." && pwd)/.tools/npm"
npm_version_of() {
  local file="$tools_npm/node_modules/$1/package.json"
  [ -f "$file" ] && node -p 'require(process.argv[1]).version' "$file" 2>/dev/null || true
}
if [ "$(npm_version_of @anthropic-ai/claude-code)" != "$claude_code_version" ] ||
   [ ! -x "$tools_npm/node_modules/.bin/claude" ] ||
   [ "$(npm_version_of @openai/codex)" != "$codex_version" ] ||
   [ ! -x "$tools_npm/node_modules/.bin/codex" ] ||
   [ "$(npm_version_of ccusage)" != "$ccusage_version" ] ||
   [ "$(npm_version_of @agentclientprotocol/sdk)" != "$acp_sdk_version" ] ||
   [ "$(npm_version_of zod)" != "$zod_version" ]; then
  mkdir -p "$tools_npm"
  npm install --prefix "$tools_npm" --no-audit --no-fund --no-save --loglevel=error \
    "@anthropic-ai/claude-code@$claude_code_version" "@openai/codex@$codex_version" "ccusage@$ccusage_version" \
    "@agentclientprotocol/sdk@$acp_sdk_version" "zod@$zod_version"
fi
