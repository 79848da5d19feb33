#!/bin/sh
# Builds the tree with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (or ThreadSanitizer: `sanitize.sh thread [ctest args]`) in a build tree of its own
# and runs the tests but the slow ones. Every process the tests start writes its
# reports into one folder; any report fails the run.
set -eu
cd "$(dirname "$0")/.."
kind=${1:-address}
[ $# -gt 0 ] && shift
./scripts/install-deps.sh --sanitizers
case "$kind" in
address) preset=asan ;;
thread) preset=tsan ;;
*) echo "usage: $0 [address|thread] [ctest arguments]" >&2; exit 2 ;;
esac
built_from=$(date +%s)
cmake --preset "$preset" >/dev/null
dir=build-$preset
if [ "$preset" = tsan ]; then
    # The layers where shared state is written from several threads.
    cmake --build "$dir" -j "$(./scripts/jobs.sh)" --target velmora test_base test_platform test_remote
    set -- -R "^($(for t in base platform remote; do
        "$dir/tests/$t/test_$t" --gtest_list_tests | awk '/^[^ ]/ {sub(/\.$/, ""); printf "%s%s", sep, $1; sep="|"}'
        sep="|"
    done))\\." "$@"
else
    cmake --build "$dir" -j "$(./scripts/jobs.sh)"
fi
echo "=== $dir built in $(( $(date +%s) - built_from )) s"

reports=$(pwd)/$dir/reports
rm -rf "$reports"
mkdir -p "$reports"
supp=$(pwd)/scripts/sanitizers
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19
# Reports are written unsymbolised and symbolised afterwards: a process the tests end
# while it symbolises would otherwise leave a report cut off after its first line.
# (ThreadSanitizer symbolises at once: its suppressions match function names.)
# Each report's file is named after its program: a report the program's own exit
# cut short still says where to look.
export ASAN_OPTIONS="log_path=$reports/asan:log_exe_name=1:symbolize=0:fast_unwind_on_fatal=1:detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
# UBSAN_OPTIONS also sets the common flags of a ThreadSanitizer run.
unsymbolised=$([ "$preset" = asan ] && echo "symbolize=0:" || true)
export UBSAN_OPTIONS="log_path=$reports/ubsan:log_exe_name=1:${unsymbolised}print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

status=0
# As in scripts/test.sh, a test that fails is run once more on its own and named;
# a sanitizer report fails the run whichever run wrote it.
if ! (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 900 -LE slow "$@"); then
    echo "=== failed on the first run:"
    cat "$dir/Testing/Temporary/LastTestsFailed.log"
    if (cd "$dir" && ctest --rerun-failed --output-on-failure --timeout 900); then
        echo "=== passed when run again: the tests listed above"
    else
        status=1
    fi
fi
if [ -n "$(ls -A "$reports")" ]; then
    for f in "$reports"/*; do
        echo "=== sanitizer report $f"
        asan_symbolize-19 <"$f" 2>/dev/null || cat "$f"
    done
    status=1
fi
exit $status
