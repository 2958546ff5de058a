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
  dbus dbus-x11 gnome-keyring libsecret-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -y
  $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
