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
# The project's libraries, which the program finds through its run path, lie
# in such a folder too (in the checkout's build tree); the system's do not.
libs=$(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }') || { rm -rf "$dir"; exit 1; }
for lib in $libs; do
    case "$lib" in /usr/* | /lib/* | /lib64/* | /lib32/*) continue ;; esac
    cp -l "$lib" "$dir/" 2>/dev/null || cp "$lib" "$dir/" || { rm -rf "$dir"; exit 1; }
done
# Root hides their folders from the run too, each under an empty one only it
# may enter, in a mount namespace of the run's own: a copy that finds them
# through the program's run path fails as in such a checkout.
hide=""
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    for lib in $libs; do
        case "$lib" in /usr/* | /lib/* | /lib64/* | /lib32/*) ;; *) hide="$hide mount -t tmpfs -o mode=0700 tmpfs '$(dirname "$lib")';" ;; esac
    done
fi
if [ -n "$hide" ]; then
    LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" unshare -m --propagation private \
        sh -c "$hide"' exec "$0" "$@"' "$dir/$(basename "$program")" "$@"
else
    LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$dir/$(basename "$program")" "$@"
fi
rc=$?
rm -rf "$dir"
exit $rc
