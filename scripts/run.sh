#!/bin/sh
# Builds velmora and runs it on its embedded default configuration.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh --target velmora
exec ./build/src/app/velmora "$@"
