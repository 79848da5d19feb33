#!/bin/sh
# Requests per second of the real program's small JSON route and of
# GET /device/select_all with 1,000 devices, from wrk (4 threads, 64
# keep-alive connections), and of the small route with a fresh connection per
# request (one client, and 64 at once), beside nginx (4 workers) serving the
# same bytes as static files, in alternated rounds; medians, ranges and the
# machine load.
# The program's port is fixed: run it in a network namespace of its own,
#   unshare -n sh -c 'ip link set lo up && bench/http_routes_bench.sh'
# usage: bench/http_routes_bench.sh [seconds] [rounds]  (VELMORA_BIN: another build of the program;
#   MEASURES: some of "small select_all fresh_1 fresh_64")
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

# Fresh connections leave their ports waiting a while: widen the range (the
# network namespace's own).
sysctl -q -w net.ipv4.ip_local_port_range="1024 65000" 2>/dev/null || true

# Warm both up once.
SECONDS_RUN=1 rps "http://127.0.0.1:$PORT$SMALL" > /dev/null
SECONDS_RUN=1 rps "http://127.0.0.1:$NGINX_PORT$SMALL" > /dev/null

# The measures, each taken of the program then of nginx: a name and a command
# given the URL's origin.
MEASURES="${MEASURES:-small select_all fresh_1 fresh_64}"
measure() {
    case "$1" in
        small) rps "$2$SMALL" ;;
        select_all) rps "$2$LIST" ;;
        fresh_1) fresh "$2$SMALL" 1 ;;
        fresh_64) fresh "$2$SMALL" 64 ;;
    esac
}

i=1
while [ "$i" -le "$ROUNDS" ]; do
    line=
    for m in $MEASURES; do
        O=$(measure "$m" "http://127.0.0.1:$PORT")
        N=$(measure "$m" "http://127.0.0.1:$NGINX_PORT")
        line="$line $O $N"
        printf 'round %d: %s %s vs nginx %s (%s) (load: %s)\n' "$i" "$m" "$O" "$N" \
            "$(awk -v o="$O" -v n="$N" 'BEGIN { printf "%.3f", o / n }')" "$(cut -d' ' -f1-3 /proc/loadavg)"
    done
    echo "$line" >> "$WORK/rounds"
    i=$((i + 1))
done

echo "small route: GET $SMALL, $(wc -c < "$WORK/www$SMALL") bytes; list: GET $LIST, $(wc -c < "$WORK/www$LIST") bytes, 1000 devices"
echo "small and select_all: wrk -t4 -c64 keep-alive; fresh_N: a fresh connection per request (Connection: close), N clients"
echo "${SECONDS_RUN}s a measure, $ROUNDS alternated rounds"
# median and range of one column over the rounds (a ratio when given two).
stat() {
    awk -v a="$1" -v b="${2:-0}" '{ print (b ? $a / $b : $a) }' "$WORK/rounds" | sort -g |
        awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                  printf "median %.3f (range %.3f-%.3f)\n", m, v[1], v[NR] }'
}
col=1
for m in $MEASURES; do
    printf '%-20s %s requests/s\n' "velmora $m:" "$(stat "$col")"
    printf '%-20s %s requests/s\n' "nginx $m:" "$(stat $((col + 1)))"
    printf '%-20s %s\n' "ratio $m:" "$(stat "$col" $((col + 1)))"
    col=$((col + 2))
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
