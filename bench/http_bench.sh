#!/bin/sh
# Requests per second of a small JSON route with keep-alive (wrk), beside nginx
# serving the same bytes as a static file on loopback. Needs a built tree
# (scripts/build.sh). usage: bench/http_bench.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
SECONDS_RUN="${1:-10}"
BIN=build/bench/bench_http_server
PORT=18891
NGINX_PORT=18892
WORK="$(mktemp -d)"
cleanup() {
    [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null || true
    [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

BODY='{"code":200,"message":"OK","data":"pong"}'

"$BIN" "$PORT" > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do grep -q listening "$WORK/server.log" && break; sleep 0.1; done
[ "$(curl -s "http://127.0.0.1:$PORT/bench/ping")" = "$BODY" ] || { echo "bench server did not answer"; exit 1; }

mkdir -p "$WORK/www/bench" "$WORK/tmp"
printf '%s' "$BODY" > "$WORK/www/bench/ping"
cat > "$WORK/nginx.conf" <<CONF
worker_processes 4;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $WORK/tmp;
    proxy_temp_path $WORK/tmp;
    fastcgi_temp_path $WORK/tmp;
    uwsgi_temp_path $WORK/tmp;
    scgi_temp_path $WORK/tmp;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/www;
        default_type application/json;
    }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf"
for _ in $(seq 50); do [ -f "$WORK/nginx.pid" ] && break; sleep 0.1; done
[ "$(curl -s "http://127.0.0.1:$NGINX_PORT/bench/ping")" = "$BODY" ] || { echo "nginx did not answer"; exit 1; }

rps() { wrk -t4 -c64 -d"${SECONDS_RUN}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
OURS=$(rps "http://127.0.0.1:$PORT/bench/ping")
NGINX=$(rps "http://127.0.0.1:$NGINX_PORT/bench/ping")
echo "velmora (4 workers): $OURS requests/s"
echo "nginx    (4 workers): $NGINX requests/s"
awk -v a="$OURS" -v b="$NGINX" 'BEGIN { printf "ratio velmora/nginx: %.2f\n", a / b }'
