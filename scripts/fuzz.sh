#!/bin/sh
# Builds every fuzzer under fuzz/ with clang and libFuzzer and runs each over its
# committed seed corpus and a fixed number of further inputs (FUZZ_RUNS, default
# 20000), several at once. A crash, a sanitizer report or a build break fails the run.
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--one" ]; then
    # One target: fuzz.sh --one NAME RUNS
    t=$2
    name=${t#fuzz_}
    work=build-fuzz/runs/$name
    mkdir -p "$work"
    # New inputs go to a scratch folder, so the committed seeds stay as they are.
    if ./build-fuzz/"$t" -runs="$3" -seed=1 -print_funcs=0 -max_len=65536 -timeout=120 \
        -rss_limit_mb=4096 -artifact_prefix="$work/" "$work" "fuzz/corpus/$name" >"$work/log" 2>&1; then
        echo "fuzz $name: $(grep -o 'Done [0-9]* runs.*' "$work/log" | tail -1)"
    else
        echo "=== fuzz $name failed"
        tail -80 "$work/log"
        exit 1
    fi
    exit 0
fi
./scripts/install-deps.sh --sanitizers
runs=${FUZZ_RUNS:-20000}
# Reports name functions and lines; a missing symbolizer stalls libFuzzer until it times out.
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19
CC=clang-19 CXX=clang++-19 cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build build-fuzz -j "$(nproc)"
rm -rf build-fuzz/runs
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
xargs -P "$jobs" -I{} ./scripts/fuzz.sh --one {} "$runs" <build-fuzz/fuzz_targets.txt
