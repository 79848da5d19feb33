#!/bin/sh
# Runs a test program in a network namespace of its own with only lo up, so
# that tests of the real program, which listens on its fixed port, can run
# side by side; and a mount namespace of its own, private, for tests that
# mount a small disk of their own (or a file over the machine's): they know
# it by VELMORA_OWN_MOUNTS.
VELMORA_OWN_MOUNTS=1 exec unshare --net --mount sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
