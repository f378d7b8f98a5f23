#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs and runs the daemon in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korvid
exec ./build/release/korvid/cmd/korvid/korvid start
