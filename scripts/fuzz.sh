#!/bin/sh
# Builds every fuzzer under fuzz/ with clang and libFuzzer and runs each over its
# committed seed corpus and a fixed number of further inputs (FUZZ_RUNS, default
# 20000). A crash, a sanitizer report or a build break fails the run.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --sanitizers
runs=${FUZZ_RUNS:-20000}
CC=clang-19 CXX=clang++-19 cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build build-fuzz -j "$(nproc)"
out=build-fuzz/runs
rm -rf "$out"
mkdir -p "$out"
status=0
for t in $(cat build-fuzz/fuzz_targets.txt); do
    name=${t#fuzz_}
    seeds=fuzz/corpus/$name
    work=$out/$name
    mkdir -p "$work"
    # New inputs go to a scratch folder, so the committed seeds stay as they are.
    if ./build-fuzz/"$t" -runs="$runs" -seed=1 -max_len=65536 -timeout=25 -rss_limit_mb=4096 \
        -artifact_prefix="$work/" "$work" "$seeds" >"$work/log" 2>&1; then
        echo "fuzz $name: $(grep -o 'Done [0-9]* runs.*' "$work/log" | tail -1)"
    else
        status=1
        echo "=== fuzz $name failed"
        tail -60 "$work/log"
    fi
done
exit $status
