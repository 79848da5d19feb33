#!/bin/sh
# Connections per second of the real program's small JSON route, one request
# per connection (wrk, 64 connections, "Connection: close"), for two builds of
# the program in alternated rounds: BEFORE (without the check of who owns each
# connection) and AFTER (with it), the first of each round taking turns. Each
# round starts the program afresh on its own data directory. BEFORE is this
# same tree built with peer_owners() answering the process's own uid for every
# connection, so that the two differ in the lookup alone. Run it inside a
# network namespace of its own, the port being fixed:
#   unshare -n sh -c 'ip link set lo up && bench/http_owner_bench.sh BEFORE AFTER'
# usage: bench/http_owner_bench.sh BEFORE_BINARY AFTER_BINARY [seconds] [rounds]
set -eu
cd "$(dirname "$0")/.."
BEFORE="$1"
AFTER="$2"
SECONDS_RUN="${3:-10}"
ROUNDS="${4:-3}"
URL="http://127.0.0.1:18790/system/fatal_error"

WORK="$(mktemp -d)"
SERVER_PID=
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# The client's ports are reused at once on loopback; widen their range too.
sysctl -q -w net.ipv4.ip_local_port_range="1024 65000" 2>/dev/null || true

# cps NAME BINARY: one round; prints the connections per second.
cps() {
    VELMORA_DATA_DIR="$WORK/data-$1" "$2" > "$WORK/$1.log" 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 200); do grep -q "system ready" "$WORK/$1.log" && break; sleep 0.1; done
    for _ in $(seq 50); do curl -s -o /dev/null "$URL" && break; sleep 0.1; done
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$URL")" = 200 ] || { echo "$1 did not answer" >&2; exit 1; }
    curl -s "$URL" | wc -c > "$WORK/size"
    wrk -t4 -c64 -d1s -H 'Connection: close' "$URL" > /dev/null
    wrk -t4 -c64 -d"${SECONDS_RUN}s" -H 'Connection: close' "$URL" | awk '/Requests\/sec/ {print $2}'
    kill "$SERVER_PID"
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
}

i=1
while [ "$i" -le "$ROUNDS" ]; do
    # Which build goes first alternates: a machine that slows over the run
    # would otherwise count against the one always measured second.
    if [ $((i % 2)) -eq 1 ]; then
        B=$(cps before "$BEFORE")
        A=$(cps after "$AFTER")
    else
        A=$(cps after "$AFTER")
        B=$(cps before "$BEFORE")
    fi
    awk -v b="$B" -v a="$A" -v r="$i" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" \
        'BEGIN { printf "round %d: before %s connections/s, after %s connections/s (%.3f) (load: %s)\n", r, b, a, a / b, load }'
    echo "$B $A" >> "$WORK/rounds"
    i=$((i + 1))
done
echo "route: GET /system/fatal_error, $(cat "$WORK/size") bytes; ${SECONDS_RUN}s a round, wrk -t4 -c64"
awk '{ b += $1; a += $2 } END { printf "mean: before %.0f, after %.0f connections/s; after/before %.3f\n", b / NR, a / NR, a / b }' "$WORK/rounds"
awk '{ print $2 / $1 }' "$WORK/rounds" | sort -g |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                              printf "after/before by round: median %.3f (range %.3f-%.3f)\n", m, v[1], v[NR] }'
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
