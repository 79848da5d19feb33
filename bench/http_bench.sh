#!/bin/sh
# Requests per second of a small JSON route with keep-alive (wrk), beside nginx
# serving the same bytes as a static file on loopback. Needs a built tree
# (scripts/build.sh). usage: bench/http_bench.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
. bench/nginx_beside.sh
SECONDS_RUN="${1:-10}"
BIN=build/bench/bench_http_server
PORT=18891
NGINX_PORT=18892

BODY='{"code":200,"message":"OK","data":"pong"}'

"$BIN" "$PORT" > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do grep -q listening "$WORK/server.log" && break; sleep 0.1; done
[ "$(curl -s "http://127.0.0.1:$PORT/bench/ping")" = "$BODY" ] || { echo "bench server did not answer"; exit 1; }

mkdir -p "$WORK/www/bench"
printf '%s' "$BODY" > "$WORK/www/bench/ping"
nginx_beside "$NGINX_PORT"
[ "$(curl -s "http://127.0.0.1:$NGINX_PORT/bench/ping")" = "$BODY" ] || { echo "nginx did not answer"; exit 1; }

OURS=$(rps "http://127.0.0.1:$PORT/bench/ping")
NGINX=$(rps "http://127.0.0.1:$NGINX_PORT/bench/ping")
report "$OURS" "$NGINX"
