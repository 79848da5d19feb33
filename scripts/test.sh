#!/bin/sh
# Builds everything and runs every test.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if [ -f tests/peers/package.json ]; then
    (cd tests/peers && npm install --no-audit --no-fund --silent)
fi
./scripts/build.sh
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
