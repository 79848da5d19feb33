#!/bin/sh
# Configures and builds the whole tree into build/ (Ninja, as many jobs as
# scripts/jobs.sh finds room for).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# VELMORA_WERROR=ON (as CI sets it) fails the build on a warning; once set, the
# build tree keeps it.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${VELMORA_WERROR:+-DVELMORA_WERROR=$VELMORA_WERROR} >/dev/null
cmake --build build -j "$(./scripts/jobs.sh)" "$@"
