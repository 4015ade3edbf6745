#!/usr/bin/env bash
# Builds and runs every test. With no argument: the default preset. Arguments name other presets
# (asan, tsan) to build and test the same way. Each step says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh </dev/null
jobs=$(nproc)
presets=("$@")
((${#presets[@]})) || presets=(default)
step() {
  local started=$SECONDS
  "$@"
  echo "   ($((SECONDS - started)) s)" >&2
}
for preset in "${presets[@]}"; do
  echo "== $preset: configure"
  step cmake --preset "$preset" >/dev/null
  echo "== $preset: build"
  step cmake --build --preset "$preset" --parallel "$jobs"
  echo "== $preset: test"
  step ctest --preset "$preset" --parallel "$jobs"
done
