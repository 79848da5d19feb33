# Sourced by the HTTP benchmarks right after they cd to the tree's top: a work
# folder "$WORK" removed on exit together with the caller's server
# ("$SERVER_PID") and nginx, nginx serving static files from "$WORK/www" on
# loopback, and the wrk measurement used for both servers.

WORK="$(mktemp -d)"
cleanup() {
    [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null || true
    [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# nginx_beside PORT: starts nginx on 127.0.0.1:PORT over "$WORK/www" (4 workers,
# keep-alive); cleanup stops it through "$WORK/nginx.pid".
nginx_beside() {
    mkdir -p "$WORK/www" "$WORK/tmp"
    # Workers started by root run as nobody and must reach the files.
    chmod a+x "$WORK"
    chmod -R a+rX "$WORK/www"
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
        listen 127.0.0.1:$1;
        root $WORK/www;
        default_type application/json;
    }
}
CONF
    nginx -p "$WORK" -c "$WORK/nginx.conf"
    for _ in $(seq 50); do [ -f "$WORK/nginx.pid" ] && break; sleep 0.1; done
}

# rps URL: requests per second over keep-alive connections.
rps() { wrk -t4 -c64 -d"${SECONDS_RUN}s" "$1" | awk '/Requests\/sec/ {print $2}'; }

# fresh URL CLIENTS: requests per second with a fresh connection for each
# request ("Connection: close"), CLIENTS of them at once.
fresh() {
    threads=$(( $2 < 4 ? $2 : 4 ))
    wrk -t"$threads" -c"$2" -d"${SECONDS_RUN}s" -H 'Connection: close' "$1" | awk '/Requests\/sec/ {print $2}'
}

# report OURS NGINX
report() {
    echo "velmora (4 workers): $1 requests/s"
    echo "nginx    (4 workers): $2 requests/s"
    awk -v a="$1" -v b="$2" 'BEGIN { printf "ratio velmora/nginx: %.3f\n", a / b }'
}
