#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds (default
# 60). Targets run side by side, one per core, so the wall time is seconds × ⌈targets ÷ cores⌉.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/deps.sh </dev/null
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "$(nproc)"
shopt -s nullglob
run() {
  local target=$1 name corpus seeds
  name=$(basename "$target")
  corpus=build/fuzz/corpus/$name
  seeds=fuzz/corpus/${name#fuzz_}
  mkdir -p "$corpus"
  local status=0
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 "$corpus" \
    $( [ -d "$seeds" ] && echo "$seeds" ) >"build/fuzz/$name.log" 2>&1 || status=$?
  echo "== $name for ${seconds}s: status $status"
  tail -n 3 "build/fuzz/$name.log"
  return $status
}
pids=() failed=0
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  if ((${#pids[@]} >= $(nproc))); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
  run "$target" & pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
