#!/usr/bin/env bash
# Fuzzes the readers of outside bytes with libFuzzer (needs clang). Usage:
#   scripts/fuzz.sh [seconds] [target...]     (default: 600 seconds each, every target)
# QUILLMARSH_FUZZ_JOBS targets run at once (default 1); each fuzzer uses one core.
# QUILLMARSH_FUZZ_BUILD_ONLY=1 stops after building; QUILLMARSH_FUZZ_BUILD_DIR moves the build;
# JOBS caps the build's parallel jobs (by default it starts jobs while the load allows).
# Builds an instrumented tree (address and undefined-behaviour checks) in build-fuzz/, starts each
# target from its committed inputs (tests/fuzz/corpus/<target>/) and keeps what it learns in
# build-fuzz/corpus/<target>/. A crashing input lands in build-fuzz/crashes/<target>/; once the
# reader is mended, commit the smallest form of it as tests/fuzz/corpus/<target>/crash-<what>, so
# every build replays it. Each run's log is build-fuzz/logs/<target>.log; the summary line gives
# the executions done.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILLMARSH_FUZZ_BUILD_DIR:-$here/build-fuzz}
jobs=${QUILLMARSH_FUZZ_JOBS:-1}
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$here"/tests/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" _fuzz.cpp)")
  done
fi

deps=()
if [ -n "${QUILLMARSH_DEPS_DIR:-}" ]; then deps=(-DQUILLMARSH_DEPS_DIR="$QUILLMARSH_DEPS_DIR"); fi
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMARSH_FUZZING=ON -DQUILLMARSH_SANITIZE=address,undefined -DQUILLMARSH_BUILD_BENCH=OFF "${deps[@]}" >/dev/null
parallel=(-l "$(nproc)")
if [ -n "${JOBS:-}" ]; then parallel=(-j "$JOBS"); fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}" -- "${parallel[@]}"
[ -n "${QUILLMARSH_FUZZ_BUILD_ONLY:-}" ] && exit 0

fuzz_one() {
  local name=$1 log="$build/logs/$1.log"
  mkdir -p "$build/corpus/$name" "$build/crashes/$name" "$build/logs"
  local status=0
  "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$name/" \
    "$build/corpus/$name" "$here/tests/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$status" -eq 0 ]; then
    echo "fuzz_$name: ${runs:-?} executions in ${seconds}s, no finding"
  else
    echo "fuzz_$name: FINDING after ${runs:-?} executions (exit $status), see $log"
  fi
}

running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
wait
