#!/usr/bin/env bash
# The co_await check reports exactly the lines of its fixture that are marked as
# the shape, and fails for them; the project's own sources pass.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
fixture="$root/tests/scripts/await-shapes.txt"
check="$root/scripts/check-await.pl"

report=$(perl "$check" "$fixture")
status=$?
expected=$(grep -n '// flagged' "$fixture" | cut -d: -f1)
reported=$(printf '%s\n' "$report" | sed -n 's/^.*:\([0-9][0-9]*\): co_await in an operand.*$/\1/p')
failed=0
if [ "$status" -ne 1 ]; then echo "the check exited with $status on the bad shapes, not 1"; failed=1; fi
if [ "$reported" != "$expected" ]; then
    echo "lines reported:"; echo "$reported"; echo "lines marked:"; echo "$expected"; failed=1
fi
if ! (cd "$root" && perl "$check" >/dev/null); then
    echo "the project's sources hold the shape:"; (cd "$root" && perl "$check"); failed=1
fi
exit $failed
