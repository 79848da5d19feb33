#!/bin/sh
# Runs a command in private network and mount namespaces made for the page
# fetching tests: lo up with 198.51.100.7 and 2001:db8::7 beside 127.0.0.1,
# and an /etc/hosts that names them pages.test and pages6.test, and names
# 127.0.0.1 loop.test. Where the namespaces are refused (no privilege), the
# command runs as it is and the tests that need them skip with a message.
if ! unshare --net --mount true 2>/dev/null; then
  echo "netns_run: private namespaces refused, running without" >&2
  exec "$@"
fi
exec unshare --net --mount sh -c '
  set -e
  ip link set lo up
  ip addr add 198.51.100.7/32 dev lo
  ip -6 addr add 2001:db8::7/128 dev lo nodad
  hosts=$(mktemp)
  printf "127.0.0.1 localhost\n::1 localhost\n198.51.100.7 pages.test\n2001:db8::7 pages6.test\n127.0.0.1 loop.test\n" > "$hosts"
  mount --bind "$hosts" /etc/hosts
  # The mount keeps the file alive for this namespace; nothing is left in /tmp.
  rm -f "$hosts"
  exec "$@"' netns_run "$@"
