#!/bin/sh
# Finds the aggregate temporaries that g++ 12 destroys twice: a braced
# aggregate (an argument, an operand, one built around a co_await), a braced
# default argument of a call, or a lambda (its closure is initialised as an
# aggregate is), in a full-expression that holds a co_await, of a
# type with a destructor to run (one without is destroyed twice to no effect,
# and found once it gains one). Each such value must be named in a local
# variable before the await. Clang's AST matchers read the code as the
# compiler does, with the build's flags.
#   scripts/check-await-temporaries.sh [folder [build]]
# The folder defaults to src/, the build (its compile_commands.json) to build/;
# a file the build does not compile is read as C++20. Exits 0 when none is
# found, 1 naming each file and line, 2 when the code cannot be read.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$(cd "${1:-$root/src}" && pwd)
build=${2:-$root/build}
query=$(command -v clang-query-19 || true)
if [ -z "$query" ]; then
    echo "clang-query-19 is missing: run scripts/install-deps.sh --sanitizers" >&2
    exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files to read: every one of the folder holding a co_await (no macro
# spells one), and for a header holding one that none of those includes, a
# file that does. Each with
# its command from the build, without -Werror (clang warns of g++'s options).
python3 - "$folder" "$build/compile_commands.json" "$work" <<'EOF' || exit 2
import json, os, re, shlex, sys

folder, database, work = sys.argv[1:4]
commands = {}
if os.path.exists(database):
    for entry in json.load(open(database)):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if path.startswith(folder + "/") and path not in commands:
            commands[path] = entry
sources, headers, includes = [], [], {}
for top, _, names in os.walk(folder):
    for name in names:
        path = os.path.join(top, name)
        if not name.endswith((".cpp", ".hpp", ".h")):
            continue
        text = open(path, errors="replace").read()
        if "co_await" in text:
            (sources if name.endswith(".cpp") else headers).append(path)
        found = []
        for inc in re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, re.M):
            for base in (top, folder):
                if os.path.exists(os.path.join(base, inc)):
                    found.append(os.path.normpath(os.path.join(base, inc)))
                    break
        includes[path] = found

reached = {}
def reach(path):
    if path not in reached:
        reached[path] = set()
        for inc in includes.get(path, ()):
            reached[path] |= {inc} | reach(inc)
    return reached[path]

chosen = sorted(sources)
covered = set().union(*(reach(p) for p in chosen))
for header in sorted(headers):
    if header in covered:
        continue
    users = [p for p in sorted(includes) if p.endswith(".cpp") and p in commands and header in reach(p)]
    if not users:
        print(f"note: {os.path.relpath(header, folder)} holds a co_await but no file of the build includes it: not read")
        continue
    chosen.append(users[0])
    covered |= reach(users[0])
if folder.endswith("/src") and not commands:
    print(f"no compile database at {database}: build first", file=sys.stderr)
    sys.exit(1)
entries = []
for path in chosen:
    if path in commands:
        entry = commands[path]
        words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
        words = [w for w in words if w != "-Werror"] + ["-w"]
        entries.append({"directory": entry["directory"], "file": path, "arguments": words})
    else:
        entries.append({"directory": folder, "file": path,
                        "arguments": ["c++", "-std=c++20", "-w", "-I" + folder, "-c", path]})
json.dump(entries, open(os.path.join(work, "compile_commands.json"), "w"))
open(os.path.join(work, "files"), "w").write("".join(p + "\n" for p in chosen))
EOF

# The full-expression of a node is its nearest ancestor (or itself) that no
# expression holds; a co_await in a lambda's body or a statement expression
# inside it belongs to another.
sed "s|@FOLDER@|^$folder/|" >"$work/matchers" <<'EOF'
set output diag
set bind-root false
let root expr(unless(hasParent(expr())))
let full expr(anyOf(root.bind("full"), hasAncestor(root.bind("full"))))
let here unless(hasAncestor(stmt(unless(expr()), hasAncestor(expr(equalsBoundNode("full"))))))
let awaits expr(anyOf(expr(equalsBoundNode("full"), hasDescendant(coawaitExpr(here))), hasAncestor(expr(equalsBoundNode("full"), hasDescendant(coawaitExpr(here))))))
let aggregate hasType(hasUnqualifiedDesugaredType(recordType()))
let temporary cxxBindTemporaryExpr(has(initListExpr(aggregate)))
m initListExpr(aggregate, hasParent(cxxBindTemporaryExpr()), isExpansionInFileMatching("@FOLDER@"), unless(hasAncestor(cxxDefaultArgExpr())), full, awaits).bind("braced")
m callExpr(hasAnyArgument(cxxDefaultArgExpr(has(temporary))), isExpansionInFileMatching("@FOLDER@"), full, awaits).bind("defaulted")
m lambdaExpr(hasParent(cxxBindTemporaryExpr()), isExpansionInFileMatching("@FOLDER@"), full, awaits).bind("closure")
EOF

jobs=${JOBS:-$("$root/scripts/jobs.sh")}
# One clang-query per file, as many at once as there is room for.
tr '\n' '\0' <"$work/files" | xargs -0 -P "$jobs" -I{} sh -c '
    out="$1/out.$(printf %s "$2" | md5sum | cut -c1-16)"
    # clang-query answers 0 even when the code did not parse.
    if ! "$3" -p "$1" -f "$1/matchers" "$2" >"$out" 2>"$out.err" || grep -q "error: " "$out.err"; then
        echo "$2" >>"$1/failed"
    fi
' sh "$work" {} "$query"

if [ -s "$work/failed" ]; then
    while read -r file; do
        echo "cannot read $file:" >&2
        cat "$work/out.$(printf %s "$file" | md5sum | cut -c1-16).err" >&2
    done <"$work/failed"
    exit 2
fi

cat "$work"/out.* 2>/dev/null |
    sed -n 's#^\(/[^:]*\):\([0-9]*\):[0-9]*: note: "\(braced\|defaulted\|closure\)" binds here$#\1:\2 \3#p' |
    LC_ALL=C sort -u -t: -k1,1 -k2,2n >"$work/found"
[ -s "$work/found" ] || exit 0
while read -r place kind; do
    case "$kind" in
    braced) what="a braced temporary with a destructor in a full-expression that holds a co_await" ;;
    closure) what="a lambda whose captures have a destructor, in a full-expression that holds a co_await" ;;
    *) what="a call whose braced default argument lies in a full-expression that holds a co_await" ;;
    esac
    echo "${place#"$root"/}: $what"
done <"$work/found"
echo "g++ 12 destroys these temporaries twice: name each value in a local variable before the await"
exit 1
