#!/usr/bin/env bash
# Installs, non-interactively, every Debian package that building and testing need and that is
# missing, and the pinned npm packages (package-lock.json, with npm ci): the browser libraries
# that the build embeds in the panel, and the driver of the browser tests.
# Safe to run again: when nothing is missing it does nothing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config clang-format lld
  googletest libgtest-dev libgmock-dev
  libssl-dev openssl libtinyxml2-dev rapidjson-dev libjemalloc-dev libc-ares-dev
  # real peers and tools used by the tests
  curl wget gnutls-bin ffmpeg mpg123 mpv libshout-tools ices2 ezstream tmux media-types libxml2-utils jq procps netcat-openbsd python3 locales
  # encoders that set titles over HTTP, and checkers of the panel's embedded images and player
  liquidsoap pngcheck icoutils python3-yaswfp
  # the browser of the panel's browser tests (driven by playwright-core from npm)
  chromium
)
# Node.js and npm run the browser tests; a machine that already has them (from any source)
# keeps its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The npm packages, exactly as locked; installed again only when the lock file changed.
cd "$(dirname "$0")/.."
stamp=node_modules/.quillmoor-lock
if ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
