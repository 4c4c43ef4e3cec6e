#!/usr/bin/env bash
# Checks the coroutine rules before the build: no temporary of class type (and no lambda) inside a `co_await`
# expression, no aggregate temporary elsewhere in its full expression, and no awaitable kept past its statement
# that refers to a temporary of it, because g++ 12 destroys such temporaries twice and a coroutine's reference
# outlives them. The rules, why, and how to write the code instead are at the top of scripts/coawait-check.cpp;
# each breach is printed as "file:line:column: what", and the run fails.
#
# Usage: scripts/check-coawait.sh [BUILD_DIR]   (a configured build folder, default build/sanitize: its
#        compile_commands.json gives each file's flags)
#        scripts/check-coawait.sh BUILD_DIR --tool   (only builds the checker)
#        scripts/check-coawait.sh BUILD_DIR --file FILE [FLAG...]   (checks one file that is not among the compile
#        commands, compiled as `g++ -std=c++23 FLAG...`: the probes of tests/scripts/coawait/)
# The checker is built into BUILD_DIR/coawait-check when missing or older than its source, against Debian's
# Clang 16 libraries (scripts/setup.sh installs them).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/sanitize}" && pwd)
mode=${2:-}
llvm=/usr/lib/llvm-16
src="$root/scripts/coawait-check.cpp"
tool="$build/coawait-check/coawait-check"

if [ -z "$mode" ] && [ ! -f "$build/compile_commands.json" ]; then
  echo "check-coawait: no $build/compile_commands.json: configure the build folder first" >&2
  exit 2
fi
if [ ! -x "$tool" ] || [ "$src" -nt "$tool" ]; then
  mkdir -p "$(dirname "$tool")"
  # shellcheck disable=SC2046
  g++ $("$llvm/bin/llvm-config" --cxxflags) -O1 -DCLANG_RESOURCE_DIR="\"$llvm/lib/clang/16\"" "$src" -o "$tool.new.$$" \
    -L"$llvm/lib" -lclang-cpp -lLLVM-16 -Wl,-rpath,"$llvm/lib"
  mv "$tool.new.$$" "$tool"
fi
case "$mode" in
  "") ;;
  --tool) exit 0 ;;
  --file)
    file=$(realpath "$3")
    shift 3
    db=$(mktemp -d "${TMPDIR:-/tmp}/nuvek-coawait-file.XXXXXX")
    trap 'rm -rf "$db"' EXIT
    python3 - "$db" "$file" "$@" <<'EOF'
import json, sys
db, file, flags = sys.argv[1], sys.argv[2], sys.argv[3:]
entry = {"directory": db, "file": file, "arguments": ["g++", "-std=c++23", *flags, "-c", file, "-o", "/dev/null"]}
json.dump([entry], open(db + "/compile_commands.json", "w"))
EOF
    status=0
    "$tool" "$root" "$db" "$file" || status=$?
    exit "$status"
    ;;
  *)
    echo "check-coawait: unknown option $mode" >&2
    exit 2
    ;;
esac

# The translation units that hold a co_await: a unity batch when one of its files has one, or includes one of the
# project's headers that has one.
units=$(python3 - "$root" "$build" <<'EOF'
import json, os, re, sys
root, build = sys.argv[1], sys.argv[2]
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
def text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""
headers = set()
for folder in ("src", "tests"):
    for dirpath, _, names in os.walk(os.path.join(root, folder)):
        for name in names:
            if name.endswith(".hpp") and "co_await" in text(os.path.join(dirpath, name)):
                headers.add(os.path.relpath(os.path.join(dirpath, name), os.path.join(root, folder)))
def awaits(path):
    body = text(path)
    return "co_await" in body or any(h in headers for h in include.findall(body))
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    unit = entry["file"]
    if not unit.startswith(root + "/"):
        continue
    parts = include.findall(text(unit)) if "/Unity/" in unit else [unit]
    if any(os.path.isabs(p) and p.startswith(root + "/") and awaits(p) for p in parts):
        print(unit)
EOF
)

out=$(mktemp -d "${TMPDIR:-/tmp}/nuvek-coawait.XXXXXX")
trap 'rm -rf "$out"' EXIT
status=0
# One unit per run, as many runs as cores; each writes its findings and its compiler errors to files of its own.
printf '%s\n' $units | xargs -P "$(nproc)" -I{} sh -c \
  'n=$(echo "$1" | md5sum | cut -c1-12); "$0" "$2" "$3" "$1" >"$4/$n.out" 2>"$4/$n.err"' \
  "$tool" {} "$root" "$build" "$out" || status=$?

findings=$(cat "$out"/*.out 2>/dev/null | sort -u)
if [ -n "$findings" ]; then
  echo "check-coawait: a temporary that g++ 12 destroys twice, or that an awaitable outlives (the rules and the way" >&2
  echo "to write it: scripts/coawait-check.cpp):" >&2
  echo "$findings" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  grep -h -B2 -A3 -m5 "error:" "$out"/*.err >&2 || cat "$out"/*.err >&2
  echo "check-coawait: a translation unit did not parse with Clang 16, so its co_awaits are unchecked" >&2
  exit 2
fi
echo "check-coawait: $(wc -w <<<"$units") translation units, no temporary that breaks the coroutine rules"
