#!/usr/bin/env bash
# Builds Trelvo and runs it (under a virtual display when none is present).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELVO_TESTS=OFF
cmake --build build/release --target trelvo
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" build/release/trelvo
fi
exec build/release/trelvo
