#!/bin/sh
# Configures and builds the whole tree into build/ (Ninja, as many jobs as
# scripts/jobs.sh finds room for).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(./scripts/jobs.sh)" "$@"
