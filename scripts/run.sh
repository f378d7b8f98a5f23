#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs and runs the daemon (or, given
# "korvane", the gateway) in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
program="${1:-korvid}"
case "$program" in
  korvid | korvane) ;;
  *)
    echo "usage: scripts/run.sh [korvid|korvane]" >&2
    exit 2
    ;;
esac
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target "$program"
exec "./build/release/$program/cmd/$program/$program" start
