#!/usr/bin/env bash
# Installs what the tests need, builds everything with the tests, and runs every test:
# the C++ unit and black-box tests (ctest; each window test starts its own Xvfb), the
# front end's unit tests (Vitest) and the page in a real browser (Playwright).
set -euo pipefail
cd "$(dirname "$0")/.."
# A co_await in an operand of ||, && or ?: (g++ 12 runs it whatever the left side
# gives) fails the run before anything is installed or built.
perl scripts/check-await.pl
bash scripts/install-deps.sh test

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVO_TESTS=ON
cmake --build "$build" -j "$(nproc)"

# The conformance suite is no Debian package; a checkout that has a copy of it beside
# the project runs it too.
h2spec=$(realpath -q ../shared/tools/h2spec || true)
if [ -z "${TRELVO_H2SPEC:-}" ] && [ -n "$h2spec" ] && [ -x "$h2spec" ]; then export TRELVO_H2SPEC="$h2spec"; fi

status=0
(cd web && npm run typecheck && npm test) || status=1
(cd web && TRELVO_HOST="$PWD/../$build/tests/trelvo-host" npm run e2e) || status=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1
exit $status
