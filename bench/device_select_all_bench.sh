#!/bin/sh
# Requests per second of GET /device/select_all with 1,000 devices, from wrk
# (keep-alive) against the real program, beside nginx serving the same JSON
# bytes as a static file on loopback. Needs a built tree and a free port 18790.
# usage: bench/device_select_all_bench.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
. bench/nginx_beside.sh
SECONDS_RUN="${1:-10}"
BIN=build/src/app/velmora
PORT=18790
NGINX_PORT=18893

URL="http://127.0.0.1:$PORT/device/select_all"
VELMORA_DATA_DIR="$WORK/data" "$BIN" > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do grep -q "system ready" "$WORK/server.log" && break; sleep 0.1; done
for _ in $(seq 50); do curl -s -o /dev/null "$URL" && break; sleep 0.1; done

# 1,000 devices in one batch.
seq 1000 | awk 'BEGIN { printf "[" }
    { printf "%s{\"id\":\"bench%05d\",\"name\":\"device %d\",\"host\":\"10.0.%d.%d\",\"type\":1,\"os_type\":1,\"profile\":null,\"updated_at\":%d}",
             (NR > 1 ? "," : ""), $1, $1, int($1 / 250), $1 % 250, 1700000000000 + $1 }
    END { printf "]" }' > "$WORK/devices.json"
curl -s -H 'Content-Type: application/json' --data-binary "@$WORK/devices.json" \
    "http://127.0.0.1:$PORT/device/insert_batch" -o /dev/null

mkdir -p "$WORK/www/device"
curl -s "$URL" -o "$WORK/www/device/select_all"
COUNT=$(grep -o '"id":"bench' "$WORK/www/device/select_all" | wc -l)
[ "$COUNT" -eq 1000 ] || { echo "expected 1000 devices, got $COUNT"; exit 1; }
nginx_beside "$NGINX_PORT"
curl -s "http://127.0.0.1:$NGINX_PORT/device/select_all" | cmp -s - "$WORK/www/device/select_all" ||
    { echo "nginx did not answer the same bytes"; exit 1; }

OURS=$(rps "$URL")
NGINX=$(rps "http://127.0.0.1:$NGINX_PORT/device/select_all")
echo "body: $(wc -c < "$WORK/www/device/select_all") bytes, 1000 devices"
report "$OURS" "$NGINX"
