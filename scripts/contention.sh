#!/usr/bin/env bash
# Runs the tests labelled "contention" (transport, daemon client, fan-out, phone server) of the
# dev build 5 times each, until one fails, while twice as many busy processes as this script's
# cores keep those same cores busy. The cores are this script's own: `taskset -c 0-1 bash
# scripts/contention.sh` runs the step on two of them. A test that passes only on a quiet
# machine has found a race.
set -euo pipefail
cd "$(dirname "$0")/.."

cpus=$(taskset -pc $$ | sed 's/.*: *//')
ncpu=$(nproc)
stress="" tests=""
stop() {
  [ -z "$tests" ] || kill -TERM "$tests" 2>/dev/null || true
  # stress-ng leads its own process group: the workers go with it.
  [ -z "$stress" ] || kill -TERM -- "-$stress" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The timeout ends the load even if this script is killed too hard to run its trap.
taskset -c "$cpus" setsid stress-ng --cpu $((2 * ncpu)) --timeout 900s --quiet &
stress=$!
echo "contention: stress-ng --cpu $((2 * ncpu)) on cores $cpus" >&2
# One test per core beside the load. In the background, so that a signal to this script is
# handled at once rather than after the tests.
taskset -c "$cpus" ctest --preset contention -j "$ncpu" &
tests=$!
status=0
wait "$tests" || status=$?
tests=""
exit "$status"
