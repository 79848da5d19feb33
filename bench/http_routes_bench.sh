#!/bin/sh
# Requests per second of the real program's small JSON route and of
# GET /device/select_all with 1,000 devices, from wrk (4 threads, 64
# keep-alive connections), beside nginx (4 workers) serving the same bytes as
# static files, in alternated rounds; medians, ranges and the machine load.
# The program's port is fixed: run it in a network namespace of its own,
#   unshare -n sh -c 'ip link set lo up && bench/http_routes_bench.sh'
# usage: bench/http_routes_bench.sh [seconds] [rounds]  (VELMORA_BIN: another build of the program)
set -eu
cd "$(dirname "$0")/.."
. bench/nginx_beside.sh
SECONDS_RUN="${1:-5}"
ROUNDS="${2:-5}"
BIN="${VELMORA_BIN:-build/src/app/velmora}"
PORT=18790
NGINX_PORT=18893
SMALL=/system/fatal_error
LIST=/device/select_all

VELMORA_DATA_DIR="$WORK/data" VELMORA_ACCOUNT_SERVICE=http://127.0.0.1:1 "$BIN" > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do grep -q "system ready" "$WORK/server.log" && break; sleep 0.1; done
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT$LIST" && break; sleep 0.1; done

# 1,000 devices in one batch.
seq 1000 | awk 'BEGIN { printf "[" }
    { printf "%s{\"id\":\"bench%05d\",\"name\":\"device %d\",\"host\":\"10.0.%d.%d\",\"type\":1,\"os_type\":1,\"profile\":null,\"updated_at\":%d}",
             (NR > 1 ? "," : ""), $1, $1, int($1 / 250), $1 % 250, 1700000000000 + $1 }
    END { printf "]" }' > "$WORK/devices.json"
curl -s -H 'Content-Type: application/json' --data-binary "@$WORK/devices.json" \
    "http://127.0.0.1:$PORT/device/insert_batch" -o /dev/null

mkdir -p "$WORK/www/system" "$WORK/www/device"
curl -s "http://127.0.0.1:$PORT$SMALL" -o "$WORK/www$SMALL"
curl -s "http://127.0.0.1:$PORT$LIST" -o "$WORK/www$LIST"
COUNT=$(grep -o '"id":"bench' "$WORK/www$LIST" | wc -l)
[ "$COUNT" -eq 1000 ] || { echo "expected 1000 devices, got $COUNT"; exit 1; }
nginx_beside "$NGINX_PORT"
for path in "$SMALL" "$LIST"; do
    curl -s "http://127.0.0.1:$NGINX_PORT$path" | cmp -s - "$WORK/www$path" ||
        { echo "nginx did not answer the same bytes for $path"; exit 1; }
done

# Warm both up once.
SECONDS_RUN=1 rps "http://127.0.0.1:$PORT$SMALL" > /dev/null
SECONDS_RUN=1 rps "http://127.0.0.1:$NGINX_PORT$SMALL" > /dev/null

i=1
while [ "$i" -le "$ROUNDS" ]; do
    OS=$(rps "http://127.0.0.1:$PORT$SMALL")
    NS=$(rps "http://127.0.0.1:$NGINX_PORT$SMALL")
    OL=$(rps "http://127.0.0.1:$PORT$LIST")
    NL=$(rps "http://127.0.0.1:$NGINX_PORT$LIST")
    echo "$OS $NS $OL $NL" >> "$WORK/rounds"
    awk -v os="$OS" -v ns="$NS" -v ol="$OL" -v nl="$NL" -v r="$i" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" \
        'BEGIN { printf "round %d: small %s vs nginx %s (%.3f); select_all %s vs nginx %s (%.3f) (load: %s)\n",
                        r, os, ns, os / ns, ol, nl, ol / nl, load }'
    i=$((i + 1))
done

echo "small route: GET $SMALL, $(wc -c < "$WORK/www$SMALL") bytes; list: GET $LIST, $(wc -c < "$WORK/www$LIST") bytes, 1000 devices"
echo "wrk -t4 -c64 keep-alive, ${SECONDS_RUN}s a measure, $ROUNDS alternated rounds"
# median and range of one column over the rounds (a ratio when given two).
stat() {
    awk -v a="$1" -v b="${2:-0}" '{ print (b ? $a / $b : $a) }' "$WORK/rounds" | sort -g |
        awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                  printf "median %.3f (range %.3f-%.3f)\n", m, v[1], v[NR] }'
}
echo "velmora small:       $(stat 1) requests/s"
echo "nginx small:         $(stat 2) requests/s"
echo "ratio small:         $(stat 1 2)"
echo "velmora select_all:  $(stat 3) requests/s"
echo "nginx select_all:    $(stat 4) requests/s"
echo "ratio select_all:    $(stat 3 4)"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
