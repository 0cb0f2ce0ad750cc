#!/usr/bin/env bash
# Installs, non-interactively, every Debian package that building and testing need and that is
# missing. Safe to run again: when nothing is missing it does nothing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config clang-format
  googletest libgtest-dev libgmock-dev
  libssl-dev openssl libtinyxml2-dev rapidjson-dev
  # real peers and tools used by the tests
  curl ffmpeg mpg123 libshout-tools ices2 ezstream tmux media-types libxml2-utils procps netcat-openbsd python3 locales
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
