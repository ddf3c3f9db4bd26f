#!/usr/bin/env bash
# Part of './run test': all 32 channels at once from 8 threads against the
# vsftpd test server (tests/apps/load.cpp), for ZEB_LOAD_SECONDS (30) in the
# native build with the library's default pacing and, at the same time, for
# ZEB_TSAN_SECONDS (20) in the same program built with ThreadSanitizer (the
# posix-tsan preset, configured and built here) without the close pauses,
# so that its channels meet in many more interleavings, and with the lanes
# changing library-wide settings as they go; then the GoogleTest cases of
# several threads on one library (release while a call runs, calls racing
# attach and release) in the same build. Two processes share nothing but the server, so running them
# side by side tests no less and takes half the time. Each run checks every
# operation and file, and that descriptors and memory did not grow between
# its first and last checkpoint (memory not under ThreadSanitizer, whose
# shadow memory grows by design).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
work=$(mktemp -d "${TMPDIR:-/tmp}/zeb-load.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
add_counts() {
  passed=$((passed + $1))
  failed=$((failed + $2))
}

# The result of run $1, whose program wrote build/load-$1.log and ended
# with exit code $2.
report() {
  local name=$1 rc=$2 line p f
  echo "--- $name"
  grep -avE '^[0-9]+ passed' "build/load-$name.log" | head -60
  line=$(grep -aoE '^[0-9]+ passed, [0-9]+ failed' "build/load-$name.log" | tail -1)
  echo "$name: ${line:-no result line (exit $rc)}"
  p=$(echo "$line" | awk '{print $1+0}')
  f=$(echo "$line" | awk '{print $3+0}')
  if [ "$rc" -ne 0 ] && [ "${f:-0}" -eq 0 ]; then f=1; fi
  add_counts "${p:-0}" "${f:-0}"
}

tsan=0
if [ ! -f build/posix-tsan/build.ninja ]; then
  cmake --preset posix-tsan >build/posix-tsan.configure.log 2>&1 || cat build/posix-tsan.configure.log
fi
if cmake --build build/posix-tsan -j "$(nproc 2>/dev/null || echo 2)" --target zeb_load zeb_tests >build/posix-tsan.build.log 2>&1; then
  tsan=1
else
  grep -E 'error' -A5 build/posix-tsan.build.log | head -40
  add_counts 0 1
fi

# Each program stops itself; timeout is the second guard.
timeout 600 build/posix/tests/zeb_load "$work/native" "${ZEB_LOAD_SECONDS:-30}" --tag load-native \
  >build/load-native.log 2>&1 &
native_pid=$!
if [ $tsan -eq 1 ]; then
  # A race report ends the program at once with exit code 66.
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
    timeout 600 build/posix-tsan/tests/zeb_load "$work/tsan" "${ZEB_TSAN_SECONDS:-20}" --no-memory-check --tag load-tsan \
    --close-pause 0 --change-settings \
    >build/load-tsan.log 2>&1
  report tsan $?
  # The cases of several threads on one library, which the load does not
  # make: release while a call runs, calls racing attach and release,
  # settings changed during transfers, name lookups given up or released
  # while their threads run.
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
    timeout 300 build/posix-tsan/tests/zeb_tests --gtest_brief=1 \
    --gtest_filter='ReleaseWhileInside.*:ExportsRacingAttach.*:SettingsWhileRunning.*:PlatformLookup.*:LookupBeside.*' \
    >build/load-tsan-threads.log 2>&1
  rc=$?
  if [ $rc -eq 0 ]; then threads_failed=0; else threads_failed=1; fi
  tail -5 build/load-tsan-threads.log
  echo "tsan threads: exit $rc"
  add_counts $((1 - threads_failed)) "$threads_failed"
fi
wait "$native_pid"
report native $?

echo "load: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
