#!/bin/sh
# The alert history at 1,000,000 stored episodes on the real program: time
# from process start to "system ready", and GET
# /job_indicator_alert/select_recent/20 over loopback (curl, a fresh
# connection each), right after start (the pruning down to the retention then
# runs beside it) and once pruned. Anchor, same run: the sqlite3 shell running
# the same indexed query on the same file (its ".timer" figure and its whole
# process). Needs a built tree and port 18790: run it in a network namespace
# of its own (unshare -n sh -c 'ip link set lo up && bench/alert_history_bench.sh').
set -eu
cd "$(dirname "$0")/.."
BIN=build/src/app/velmora
WORK=$(mktemp -d)
trap 'kill "$SERVER_PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT
SERVER_PID=
ROWS=1000000
PAIRS=1000
CALLS=30
URL="http://127.0.0.1:18790/job_indicator_alert/select_recent/20"
QUERY='SELECT "id", "status", "alert_at", "alert_rule_op", "alert_value", "fire_type", "job_device_id", "alert_threshold", "job_indicator_id", "resolved_at", "ai_summary", "ai_chat_id", "resolved_type", "resolved_value", "job_indicator_value" FROM "job_indicator_alert" ORDER BY "alert_at" DESC, rowid DESC LIMIT 20'

now_ms() { date +%s%3N; }
start_server() {
    : > "$WORK/server.log"
    T0=$(now_ms)
    VELMORA_DATA_DIR="$WORK/data" VELMORA_ACCOUNT_SERVICE=http://127.0.0.1:1 "$BIN" > "$WORK/server.log" 2>&1 &
    SERVER_PID=$!
    until grep -q "system ready" "$WORK/server.log"; do sleep 0.01; done
    READY_MS=$(( $(now_ms) - T0 ))
}
stop_server() { kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }'; }
p90() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int(NR * 0.9)] }'; }
http_times() {
    : > "$WORK/http.txt"
    for _ in $(seq "$CALLS"); do
        curl -s -o "$WORK/body.json" -w '%{time_total}\n' "$URL" | awk '{ printf "%.3f\n", $1 * 1000 }' >> "$WORK/http.txt"
        grep -q '"code":200' "$WORK/body.json" || { echo "select_recent failed: $(head -c 300 "$WORK/body.json")"; exit 1; }
    done
}
sqlite_times() {
    : > "$WORK/q.txt"; : > "$WORK/p.txt"
    for _ in $(seq "$CALLS"); do
        T=$(date +%s%N)
        sqlite3 "$WORK/data/app.db" ".timer on" "$QUERY" > "$WORK/q.out" 2>&1
        echo "$(( ($(date +%s%N) - T) / 1000 ))" | awk '{ printf "%.3f\n", $1 / 1000 }' >> "$WORK/p.txt"
        grep -o 'Run Time: real [0-9.]*' "$WORK/q.out" | awk '{ printf "%.3f\n", $4 * 1000 }' >> "$WORK/q.txt"
    done
}

# The schema and its indexes as the program makes them.
start_server; EMPTY_MS=$READY_MS; stop_server
NOW=$(now_ms)
SPAN=$((80 * 86400000))
T=$(now_ms)
sqlite3 "$WORK/data/app.db" <<SQL
PRAGMA journal_mode = WAL;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS - 1)
INSERT INTO job_indicator_alert (id, status, alert_at, alert_rule_op, alert_value, fire_type, job_device_id,
    alert_threshold, job_indicator_id, resolved_at, resolved_type, resolved_value, job_indicator_value)
SELECT printf('a%020d', i), CASE WHEN i >= $ROWS - $PAIRS THEN 1 ELSE 2 END, $NOW - $SPAN + ($SPAN / $ROWS) * i, 1,
    '97.5', 2, printf('jd%04d', i % $PAIRS), '90', printf('ind%04d', i % $PAIRS),
    CASE WHEN i >= $ROWS - $PAIRS THEN NULL ELSE $NOW - $SPAN + ($SPAN / $ROWS) * i + 60000 END, 1, '12.0',
    printf('{"id":"v%d","success":true,"updated_at":%d,"value":"97.5","error":null,"job_device_id":"jd%04d","job_indicator_id":"ind%04d"}',
           i, $NOW - $SPAN + ($SPAN / $ROWS) * i, i % $PAIRS, i % $PAIRS)
FROM n;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
echo "filled $ROWS episodes in $(( ($(now_ms) - T) / 1000 )) s, $(du -m "$WORK/data/app.db" | cut -f1) MB"

sqlite_times; A_Q=$(median < "$WORK/q.txt"); A_P=$(median < "$WORK/p.txt")
start_server; FULL_MS=$READY_MS
http_times; D_MED=$(median < "$WORK/http.txt"); D_P90=$(p90 < "$WORK/http.txt")
ROWS_THEN=$(sqlite3 "$WORK/data/app.db" "SELECT count(*) FROM job_indicator_alert")
until [ "$(sqlite3 "$WORK/data/app.db" "SELECT count(*) FROM job_indicator_alert")" -le 100000 ]; do sleep 0.5; done
PRUNED_AT=$(grep -o 'pruned [0-9]* alert' "$WORK/server.log" | head -1 || true)
http_times; P_MED=$(median < "$WORK/http.txt"); P_P90=$(p90 < "$WORK/http.txt")
RSS=$(awk '/VmRSS/ { print int($2 / 1024) }' "/proc/$SERVER_PID/status")
sqlite_times; B_Q=$(median < "$WORK/q.txt"); B_P=$(median < "$WORK/p.txt")
stop_server

echo "start to \"system ready\": $FULL_MS ms with $ROWS stored episodes ($EMPTY_MS ms on an empty database)"
echo "select_recent/20 right after start ($ROWS_THEN rows, pruning beside): median $D_MED ms, p90 $D_P90 ms"
echo "anchor sqlite3, same query, same $ROWS rows: query median $A_Q ms; whole sqlite3 process median $A_P ms"
echo "select_recent/20 once pruned to the retention ($PRUNED_AT): median $P_MED ms, p90 $P_P90 ms; program RSS $RSS MiB"
echo "anchor sqlite3 on the pruned file: query median $B_Q ms; whole process median $B_P ms"
echo "ratio program (HTTP, curl) / sqlite3 process: $(echo "$D_MED $A_P" | awk '{ printf "%.2f", $1 / $2 }') at 1M rows, $(echo "$P_MED $B_P" | awk '{ printf "%.2f", $1 / $2 }') pruned"
