#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for the given seconds each (default 60).
#
#   scripts/fuzz.sh [seconds] [target...]   targets: names as in fuzz/ (http_request, tls13_server...)
#   scripts/fuzz.sh --ci [target...]        every target ~10 s on the committed seeds and the
#                                           regression inputs only, all cores at once
#
# Corpora live outside the clone, in ${KORV_FUZZ_CORPUS:-/var/tmp/korv-fuzz}/<target>, seeded
# from fuzz/corpus/<target> and fuzz/regressions/<target>; what a target finds is written to
# <corpora>/findings/<target>/ (in --ci mode to a fresh folder that is kept only when there is a
# finding). KORV_FUZZ_JOBS sets how many targets run at once (default 3; --ci: the core count).
# Ends non-zero when any target found a crash, a sanitizer report, a broken property, a
# time-out or an out-of-memory. KORV_BUILD_JOBS sets the build's parallelism (default: the core count).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

ci=0
secs=60
if [[ ${1:-} == --ci ]]; then
  ci=1
  secs=${KORV_FUZZ_CI_SECONDS:-10}
  shift
elif [[ ${1:-} =~ ^[0-9]+$ ]]; then
  secs=$1
  shift
fi

export CCACHE_BASEDIR="$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${KORV_BUILD_JOBS:-$(nproc)}"

bin=$root/build/fuzz/fuzz
if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for f in "$root"/fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    targets+=("$n")
  done
fi

if [[ $ci == 1 ]]; then
  jobs=${KORV_FUZZ_JOBS:-$(nproc)}
  work=$(mktemp -d /tmp/korv-fuzz-ci-XXXXXX)
else
  jobs=${KORV_FUZZ_JOBS:-3}
  work=${KORV_FUZZ_CORPUS:-/var/tmp/korv-fuzz}
fi
mkdir -p "$work/logs"

# The allocator keeps freed memory instead of handing it back now and then: on a busy machine
# that hand-back (madvise) alone has stalled a process past the time-out.
export ASAN_OPTIONS="allocator_release_to_os_interval_ms=-1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

run_one() {
  local t=$1 corpus findings
  if [[ $ci == 1 ]]; then
    corpus=$work/corpus/$t
  else
    corpus=$work/$t
  fi
  findings=$work/findings/$t
  mkdir -p "$corpus" "$findings"
  local dirs=("$corpus")
  [[ -d $root/fuzz/corpus/$t ]] && dirs+=("$root/fuzz/corpus/$t")
  [[ -d $root/fuzz/regressions/$t ]] && dirs+=("$root/fuzz/regressions/$t")
  # One process per target; new inputs go to the first folder, the committed ones are read only.
  "$bin/${t}_fuzz" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${dirs[@]}" >"$work/logs/$t.log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  if [[ ! -x $bin/${t}_fuzz ]]; then
    echo "no fuzz target $t" >&2
    exit 2
  fi
  run_one "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
total=0
printf '%-20s %12s %10s  %s\n' target execs execs/s result
for t in "${targets[@]}"; do
  log=$work/logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  result=ok
  # Slow units are only noted; a crash, time-out, leak or out-of-memory is a finding.
  if ls "$work/findings/$t"/{crash,timeout,leak,oom}-* >/dev/null 2>&1 || ! grep -q '^Done [0-9]* runs' "$log"; then
    result="FOUND: see $log and $work/findings/$t/"
    status=1
  fi
  printf '%-20s %12s %10s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$result"
  total=$((total + ${execs:-0}))
done
echo "total executions: $total"
if [[ $ci == 1 && $status == 0 ]]; then
  rm -rf "$work"
fi
exit $status
