#!/usr/bin/env bash
# Vorp, the setup launcher: the logic tests in every build, the terminal
# program from end to end in both native builds, the Windows program from end
# to end under Wine on a virtual screen.
#
# The GoogleTest runs print their own counts. The end-to-end checks are
# summed and printed in the same form at the end, because ./run reads that
# form and ignores plain counts once it has seen it.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
tests=setup/tests
e2e_passed=0
e2e_failed=0
runs_failed=0

# run_e2e NAME COMMAND...: runs an end-to-end script and adds its counts; a
# script that ends without its count line (killed by its time limit, say)
# counts as one failure.
run_e2e() {
  local name=$1 out
  shift
  out=$(mktemp)
  "$@" 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  local counts
  counts=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out" | tail -1)
  rm -f "$out"
  if [ -z "$counts" ]; then
    echo "FAIL - $name ended without its counts (exit code $rc)"
    e2e_failed=$((e2e_failed + 1))
  else
    e2e_passed=$((e2e_passed + ${counts%% passed*}))
    local failed=${counts#*, }
    e2e_failed=$((e2e_failed + ${failed%% failed}))
  fi
  [ "$rc" -eq 0 ] || runs_failed=$((runs_failed + 1))
}

# run_gtest COMMAND...: a GoogleTest program; its counts reach ./run as it
# prints them.
run_gtest() {
  "$@" || runs_failed=$((runs_failed + 1))
}

for preset in posix posix-asan; do
  echo "== vorp: $preset"
  run_gtest "build/$preset/$tests/vorp_tests"
  run_e2e "terminal end to end ($preset)" "$tests/e2e_posix.sh" "build/$preset"
done

echo "== vorp: win32 under Wine"
# A prefix of its own, so that ending its wineserver cannot touch any other
# Wine program of this machine. Its windows are left unmanaged: with no
# window manager on the virtual screen, Wine would otherwise wait two seconds
# for each hidden window to be withdrawn.
export WINEDEBUG=-all
export WINEPREFIX="$root/build/wine-vorp"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix $WINEPREFIX"
  WINEDLLOVERRIDES="mscoree,mshtml=" timeout -k 5 60 xvfb-run -a -s '-screen 0 800x600x24' \
    sh -c 'wineboot -i && wine reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed /t REG_SZ /d N /f && wineserver -w' \
    >/dev/null 2>&1 || echo "creating the Wine prefix failed"
fi
run_gtest timeout -k 5 60 wine "build/win32/$tests/vorp_tests.exe"
run_e2e "Windows end to end" timeout -k 5 60 xvfb-run -a -s '-screen 0 800x600x24' "$tests/e2e_wine.sh" build/win32
wineserver -k 2>/dev/null

echo "[  PASSED  ] $e2e_passed tests."
if [ "$e2e_failed" -gt 0 ]; then
  echo "[  FAILED  ] $e2e_failed tests, listed above as FAIL"
fi
[ "$e2e_failed" -eq 0 ] && [ "$runs_failed" -eq 0 ]
