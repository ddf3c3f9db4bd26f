#!/usr/bin/env bash
# Part of './run test': the interop matrix (tests/apps/interop.cpp) against
# the real servers of the run, from the native library and from the Win32 DLL
# under Wine, one after the other (they use the same directories on the
# servers), then docs/interop.md written from both results.
# Needs the servers of tests/servers/start.sh and the posix and win32 builds.
set -uo pipefail
export WINEDEBUG=-all
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
out=build/interop
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/zeb-interop.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
# $1 name, $2 results file, the rest the command. Each program ends its
# output with "N passed, N failed" and stops itself after ten minutes;
# timeout is the second guard.
run_build() {
  local name=$1 results=$2
  shift 2
  rm -f "$results"
  echo "--- $name"
  timeout 900 "$@" "$results" "$work/$name" >"$out/$name.log" 2>&1
  local rc=$?
  grep -aE ' FAIL |^the matrix|cannot|missing' "$out/$name.log" | head -40
  local line
  line=$(grep -aoE '^[0-9]+ passed, [0-9]+ failed' "$out/$name.log" | tail -1)
  echo "$name: ${line:-no result line (exit $rc)}"
  local p f
  p=$(echo "$line" | awk '{print $1+0}')
  f=$(echo "$line" | awk '{print $3+0}')
  if [ $rc -ne 0 ] && [ "${f:-0}" -eq 0 ]; then f=1; fi
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  rm -rf "${work:?}/$name"
}

run_build linux "$out/linux.tsv" build/posix/tests/zeb_interop
run_build win32 "$out/win32.tsv" wine build/win32/tests/zeb_interop.exe
# FTPS: the TLS servers, their lines added to each build's results.
if [ -n "${ZEB_TLS_SERVERS:-}" ]; then
  run_build linux-tls "$out/linux-tls.tsv" env ZEB_INTEROP_TLS=1 build/posix/tests/zeb_interop
  run_build win32-tls "$out/win32-tls.tsv" env ZEB_INTEROP_TLS=1 wine build/win32/tests/zeb_interop.exe
  cat "$out/linux-tls.tsv" >>"$out/linux.tsv"
  cat "$out/win32-tls.tsv" >>"$out/win32.tsv"
fi

if python3 tests/apps/interop_table.py "$out/linux.tsv" "$out/win32.tsv" >"$out/interop.md"; then
  cp "$out/interop.md" docs/interop.md
  echo "docs/interop.md written"
else
  echo "cannot write docs/interop.md"
  failed=$((failed + 1))
fi
echo "interop: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
