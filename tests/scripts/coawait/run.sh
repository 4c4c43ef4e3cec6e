#!/usr/bin/env bash
# One case of the coroutine check's probes (registered by tests/scripts/CMakeLists.txt).
#   run.sh flagged BUILD_DIR PROBE          the check fails on the probe as written and reports exactly the lines
#                                           marked `// flagged: TEXT`, each with TEXT in its report
#   run.sh passes BUILD_DIR PROBE [FLAG...] the check passes the probe compiled with FLAG... (-DREWRITE: the
#                                           probe's rewrite)
#   run.sh faults CXX PROBE KIND            the probe as written, built by CXX with AddressSanitizer, stops with an
#                                           error of KIND (an extended regular expression)
#   run.sh quiet CXX PROBE [FLAG...]        the probe so built with FLAG... runs to its end without a report
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
what=$1
probe="$here/$3"

# Built as the sanitizer build builds the project.
build_probe() {
  local cxx=$1
  shift
  work=$(mktemp -d "${TMPDIR:-/tmp}/nuvek-coawait-probe.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  "$cxx" -std=c++23 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g1 \
    "$@" "$probe" -o "$work/probe"
}

case "$what" in
  flagged)
    status=0
    out=$("$root/scripts/check-coawait.sh" "$2" --file "$probe") || status=$?
    printf '%s\n' "$out"
    if [ "$status" -ne 1 ]; then
      echo "probe: the check ended with $status, not 1 (a breach)" >&2
      exit 1
    fi
    python3 - "$probe" "$out" <<'PY'
import re, sys
probe, out = sys.argv[1], sys.argv[2]
marks = {}
for number, line in enumerate(open(probe, encoding="utf-8"), 1):
    m = re.search(r"// flagged: (.*)$", line)
    if m:
        marks[number] = m.group(1).strip()
found = {}
for line in out.splitlines():
    m = re.match(r"[^:]+:(\d+):\d+: (.*)$", line)
    if m:
        found.setdefault(int(m.group(1)), []).append(m.group(2))
failed = False
for number, text in sorted(marks.items()):
    if not any(text in what for what in found.get(number, [])):
        print(f"probe: line {number} is not reported as `{text}`", file=sys.stderr)
        failed = True
for number in sorted(set(found) - set(marks)):
    print(f"probe: line {number} is reported but not marked", file=sys.stderr)
    failed = True
if not marks:
    print("probe: no line is marked `// flagged:`", file=sys.stderr)
    failed = True
sys.exit(1 if failed else 0)
PY
    ;;
  passes)
    build=$2
    shift 3
    "$root/scripts/check-coawait.sh" "$build" --file "$probe" "$@"
    ;;
  faults)
    build_probe "$2"
    status=0
    "$work/probe" >"$work/out" 2>&1 || status=$?
    cat "$work/out"
    if [ "$status" -eq 0 ] || ! grep -Eq "ERROR: AddressSanitizer: ($4)" "$work/out"; then
      echo "probe: expected AddressSanitizer to stop it with $4 (exit status $status)" >&2
      exit 1
    fi
    ;;
  quiet)
    cxx=$2
    shift 3
    build_probe "$cxx" "$@"
    "$work/probe"
    ;;
  *)
    echo "probe: unknown case $what" >&2
    exit 2
    ;;
esac
