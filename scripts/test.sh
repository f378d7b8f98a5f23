#!/usr/bin/env bash
# Installs what is missing, builds with ASan+UBSan and runs every test, the contention tier and
# the real-CLI tier after the rest; then builds the thread-sanitizer preset and runs the tests
# labelled "tsan" under it; last every fuzz target runs briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Cache hits across clones in other folders: paths relative to the clone, the folder left out
# of the hash even with debug info, and the network layer's precompiled headers cacheable.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"
# The transport, daemon-client, fan-out and phone-server tests again, every core kept busy.
bash scripts/contention.sh
# The real agent CLIs, each in a loopback-only sandbox (installs them into a cache once).
ctest --preset realcli
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" -L tsan --no-tests=ignore
# Every fuzz target a few seconds on its committed seeds and regression inputs.
bash scripts/fuzz.sh --ci
