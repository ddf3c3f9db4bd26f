#!/usr/bin/env bash
# The Python package (bindings/python: zeb32, zeb32.aio and zeb32.ftplib)
# with Debian's pytest, against the real servers of the test run (vsftpd and
# pyftpdlib; the ftplib drop-in also pure-ftpd, ProFTPD and TLS variants,
# tests/servers/start.sh), a pyftpdlib of its own and scripted servers; it
# also installs the package with pip into a temporary directory. The library
# is the native build's.
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export ZEB32_LIBRARY=$ROOT/build/posix/lib/libzeb32.so
out=$(mktemp)
trap 'rm -f "$out"' EXIT
cd "$ROOT/bindings/python" || exit 1
timeout 300 /usr/bin/python3 -m pytest -v -p no:cacheprovider -W ignore::DeprecationWarning . 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
summary=$(tail -1 "$out")
passed=$(grep -oE '[0-9]+ passed' <<<"$summary" | grep -oE '[0-9]+' || echo 0)
failed=$(grep -oE '[0-9]+ (failed|errors?)' <<<"$summary" | awk '{s += $1} END {print s + 0}')
[ -z "$failed" ] && failed=0
[ "$rc" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
echo "$passed passed, $failed failed"
exit "$rc"
