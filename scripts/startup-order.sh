#!/bin/sh
# Writes src/app/startup.order: the functions of the program that start-up,
# the first seconds of idle and a first request run, which the link places
# together. Those that idle or the request run come first; those only start-up
# runs follow between the markers velmora_startup_only_begin and _end, whose
# pages the program lets go once start-up is over. Run it on a built tree
# after start-up changed much, then relink velmora:
#   scripts/startup-order.sh [build/src/app/velmora]
# Needs valgrind and curl. The program runs on a data directory of its own
# and, where a network namespace can be made, in one, so that its fixed port
# is free.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "${1:-$root/build/src/app/velmora}")
out=$root/src/app/startup.order
# Long enough for the timers that idle runs (a scheduler ticks every 30 s).
idle=${STARTUP_ORDER_IDLE:-35}

command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed (apt-get install curl)" >&2; exit 1; }
[ -x "$binary" ] || { echo "no program at $binary" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/trace.sh" <<EOF
set -eu
ip link set lo up 2>/dev/null || true
VELMORA_DATA_DIR="$work/data" VELMORA_ACCOUNT_SERVICE=http://127.0.0.1:1 \
  valgrind --tool=callgrind --demangle=no --dump-instr=no --callgrind-out-file="$work/calls" \
  "$binary" >"$work/log" 2>&1 &
pid=\$!
i=0
until grep -q "system ready" "$work/log"; do
  i=\$((i + 1))
  if [ \$i -gt 1200 ] || ! kill -0 \$pid 2>/dev/null; then
    echo "the program did not get ready under valgrind; its output:" >&2
    tail -20 "$work/log" >&2
    kill -9 \$pid 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
# Start-up with the work it leaves behind (the pool's burst ends 2 s after it).
sleep 5
callgrind_control --dump \$pid >/dev/null
sleep $idle
curl -s -o /dev/null http://127.0.0.1:18790/device/select_all
# Idle and the request, without the exit's code.
callgrind_control --dump \$pid >/dev/null
sleep 2
kill -9 \$pid
wait \$pid 2>/dev/null || true
EOF

if unshare -n true 2>/dev/null; then
    unshare -n sh "$work/trace.sh"
else
    sh "$work/trace.sh"
fi

# The functions with cost in the program itself in one dump, sorted so that a
# new trace changes only the lines that changed; their order among themselves
# matters little once they are together. Callgrind marks recursion levels
# with 'N.
names() {
awk -v program="$binary" '
    /^c?ob=/ {
        id = $1; sub(/^c?ob=/, "", id)
        if (NF > 1) { obj[id] = $2 }
        if ($1 ~ /^ob=/) { cur = obj[id] }
        next
    }
    /^c?fn=/ {
        kind = substr($1, 1, index($1, "=") - 1); id = $1; sub(/^c?fn=/, "", id)
        if (NF > 1) { fn[id] = $2 }
        if (kind == "fn" && cur == program) {
            name = fn[id]; sub(/\047[0-9]+$/, "", name)
            if (name !~ /^0x/ && name !~ /^\(/) { print name }
        }
    }
' "$1" | LC_ALL=C sort -u
}
for dump in "$work/calls.1" "$work/calls.2"; do
    [ -r "$dump" ] || { echo "no profile $dump: the trace did not dump twice; $out left as it was" >&2; exit 1; }
done
names "$work/calls.1" >"$work/startup"
names "$work/calls.2" >"$work/later"
{
    cat "$work/later"
    echo velmora_startup_only_begin
    LC_ALL=C comm -23 "$work/startup" "$work/later"
    echo velmora_startup_only_end
} >"$work/order"

count=$(wc -l <"$work/order")
[ "$count" -gt 100 ] || { echo "only $count functions traced; $out left as it was" >&2; exit 1; }
mv "$work/order" "$out"
echo "wrote $out: $count functions"
