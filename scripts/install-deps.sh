#!/usr/bin/env bash
# Installs the Debian 12 packages Trelvo builds, runs and tests with.
# Usage: scripts/install-deps.sh [run|test]
set -euo pipefail
mode=${1:-test}

run_pkgs=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libboost1.81-dev libboost-filesystem1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libre2-dev libicu-dev libsqlite3-dev libbrotli-dev
  libssl-dev libcurl4-openssl-dev libfmt-dev
  libnghttp2-dev
  gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-gl
  unzip procps ca-certificates
  xvfb xauth
)
test_pkgs=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  x11-utils imagemagick xdotool libxtst-dev
  ffmpeg yt-dlp python3 openssl util-linux
  chromium chromium-driver
  nghttp2-client curl nginx
)

pkgs=("${run_pkgs[@]}")
# The front-end build needs Node.js with npm; a machine that has one keeps it.
command -v npm >/dev/null 2>&1 || pkgs+=(nodejs npm)
[ "$mode" = test ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
