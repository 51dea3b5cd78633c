#!/usr/bin/env bash
# Installs the Debian 12 packages Quillbay builds, tests and runs with, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git sqlite3 libsqlite3-dev
  nlohmann-json3-dev libboost-dev libcurl4-openssl-dev libssl-dev libarchive-dev libsodium-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-utils dbus dbus-x11 gnome-keyring libsecret-tools zlib1g-dev ccache lld curl
  nodejs
  node-typescript  # type-checks the page's generated bindings
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  # apt's own progress shows: a first install takes a few minutes.
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi
