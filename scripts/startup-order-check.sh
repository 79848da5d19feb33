#!/bin/sh
# Names the functions of src/app/startup.order that the linked program no
# longer has: the list is stale then, and the start-up code it no longer
# names lies scattered, keeping more of the program resident. Run after each
# link of velmora (the build does); it warns and never fails the build.
#   scripts/startup-order-check.sh <program> <startup.order>
set -eu
binary=$1
order=$2
[ -r "$order" ] || exit 0
command -v nm >/dev/null || exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm --defined-only "$binary" 2>/dev/null | awk '{ print $NF }' | LC_ALL=C sort -u >"$work/have"
grep -v "^(" "$order" | LC_ALL=C sort -u >"$work/want"
LC_ALL=C comm -23 "$work/want" "$work/have" >"$work/missing"
missing=$(wc -l <"$work/missing")
[ "$missing" -eq 0 ] && exit 0
total=$(wc -l <"$work/want")
echo "warning: $missing of $total functions in $order are not in $binary: the list is stale;" \
     "refresh it with scripts/startup-order.sh (for example $(head -3 "$work/missing" | cut -c1-80 | tr "\n" " "))"
