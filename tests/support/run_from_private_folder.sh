#!/bin/sh
# Runs a test program from a copy in a folder only its owner may enter, as a
# checkout in root's home lies: a test that starts the program again as
# another user must pass wherever the program is.
# usage: run_from_private_folder.sh <program> [arguments...]
program=$1
shift
dir=$(mktemp -d) || exit 1
chmod 0700 "$dir"
cp "$program" "$dir/" || { rm -rf "$dir"; exit 1; }
# The sandbox's init is found beside the program that starts it.
init=$(dirname "$program")/velmora-sandbox-init
if [ -f "$init" ]; then cp "$init" "$dir/" || { rm -rf "$dir"; exit 1; }; fi
"$dir/$(basename "$program")" "$@"
rc=$?
rm -rf "$dir"
exit $rc
