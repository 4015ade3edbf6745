#!/usr/bin/env bash
# Runs the benchmarks that compare each figure with a reference of the same run and prints their
# figures as one Markdown table (figure | this run | reference | ratio), for bench/README.md.
# Arguments go to bench_pipeline (for example --memory-seconds 5 for a short run). Needs a built
# default preset.
set -euo pipefail
bin="$(dirname "$0")/../build/default/bin"
echo "| figure | this run | reference in the same run | ratio |"
echo "| --- | --- | --- | --- |"
for bench in "bench_pipeline $*" bench_host bench_pipewire; do
  # Every figure line reads "  => FIGURE: OURS | reference REFERENCE | ratio RATIO".
  # shellcheck disable=SC2086
  "$bin"/$bench 2>/dev/null |
    sed -n 's/^ *=> \(.*\): \(.*\) | reference \(.*\) | ratio \(.*\)$/| \1 | \2 | \3 | \4 |/p' ||
    echo "| $bench did not run | | | |"
done
