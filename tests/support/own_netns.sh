#!/bin/sh
# Runs a test program in a network namespace of its own with only lo up, so
# that tests of the real program, which listens on its fixed port, can run
# side by side.
exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
