#!/bin/sh
# JPEG patch encoding of the benchmark's 512x512 picture at quality 75 beside
# tjbench's compression of the very same file with 4:2:0 subsampling, in one run.
# Usage: bench/gdi_patch_beside_tjbench.sh BUILD_DIR
set -eu
build=${1:-build}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
VELMORA_BENCH_PATCH=$dir/patch.ppm "$build/bench/bench_rdp_gdi" --benchmark_filter=jpeg --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
echo "--- tjbench (anchor) on the same file, quality 75, 4:2:0:"
cd "$dir" && tjbench patch.ppm 75 -subsamp 420 -benchtime 3 -warmup 1 -quiet
