#!/bin/sh
# Configures and builds the whole tree into build/ (Ninja, all cores, fewer when
# memory is short: the heaviest units take up to 2 GB each).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs=$(nproc)
by_memory=$(awk '/MemAvailable/ {print int($2 / 2097152)}' /proc/meminfo)
[ "$by_memory" -ge 1 ] && [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
cmake --build build -j "$jobs" "$@"
