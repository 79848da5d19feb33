#!/bin/sh
# JPEG decoding of the benchmark's 1920x1080 picture beside tjbench's
# decompression of the very same file (libjpeg-turbo-progs), in one run.
# Usage: bench/jpeg_beside_tjbench.sh BUILD_DIR
set -eu
build=${1:-build}
file=$(mktemp --suffix=.jpg)
trap 'rm -f "$file"' EXIT
VELMORA_BENCH_JPEG=$file "$build/bench/bench_rdp_bitmap" --benchmark_filter=jpeg --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
echo "--- tjbench (anchor) on the same file, decompressing to RGB:"
tjbench "$file" -rgb -benchtime 3 -warmup 1
