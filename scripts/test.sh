#!/usr/bin/env bash
# Installs what the tests need, builds everything with the tests, and runs every test:
# the C++ unit and black-box tests (ctest, with a real window under Xvfb), the
# front end's unit tests (Vitest) and the page in a real browser (Playwright).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVO_TESTS=ON
cmake --build "$build" -j "$(nproc)"

# A virtual display for the window tests, unless one is present.
xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do [ -e "/tmp/.X11-unix/X$n" ] || break; done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
fi
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT

status=0
(cd web && npm test) || status=1
(cd web && TRELVO_HOST="$PWD/../$build/tests/trelvo-host" npm run e2e) || status=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1
exit $status
