#!/bin/sh
# The check of the temporaries g++ 12 destroys twice finds each shape of
# await_temporaries/shapes.cpp on its marked line and nothing else, and passes
# the folder of their named forms.
set -u
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../../scripts/check-await-temporaries.sh"
fixture="$here/await_temporaries"
fail=0
out=$(JOBS=2 sh "$check" "$fixture" 2>&1)
rc=$?
[ "$rc" -eq 1 ] || { echo "the shapes: exit $rc, not 1"; fail=1; }
found=$(printf '%s\n' "$out" | sed -n 's#^.*/shapes\.cpp:\([0-9]*\): .*#\1#p' | tr '\n' ' ')
marked=$(grep -n '// found$' "$fixture/shapes.cpp" | cut -d: -f1 | tr '\n' ' ')
[ "$found" = "$marked" ] || { echo "found lines $found, marked $marked"; fail=1; }
printf '%s\n' "$out" | grep -q "named\.cpp" && { echo "a named form was found"; fail=1; }
out_named=$(JOBS=2 sh "$check" "$fixture/named" 2>&1)
rc=$?
[ "$rc" -eq 0 ] || { echo "the named forms: exit $rc, not 0"; fail=1; }
[ "$fail" -eq 0 ] || printf '%s\n%s\n' "$out" "$out_named"
exit $fail
