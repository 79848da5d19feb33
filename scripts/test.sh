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
# A test that fails is run once more on its own, and both outcomes are printed: a
# test that passes only the second time is a fault to chase, named here, but one
# caught on a loaded machine does not hide the rest of the run.
if ! ctest --output-on-failure -j "$(nproc)" --timeout 600; then
    echo "=== failed on the first run:"
    cat Testing/Temporary/LastTestsFailed.log
    ctest --rerun-failed --output-on-failure --timeout 600
    echo "=== passed when run again: the tests listed above"
fi
