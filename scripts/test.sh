#!/usr/bin/env bash
# Builds and runs every test. With no argument: the default preset. Arguments name other presets
# (asan, tsan) to build and test the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh </dev/null
# Clones in other folders share the compiler cache: paths are hashed relative to the clone.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
jobs=$(nproc)
presets=("$@")
((${#presets[@]})) || presets=(default)
for preset in "${presets[@]}"; do
  echo "== $preset: configure"
  cmake --preset "$preset" >/dev/null
  echo "== $preset: build"
  cmake --build --preset "$preset" --parallel "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" --parallel "$jobs"
done
