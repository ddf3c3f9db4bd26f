# Sourced by the shell suites: a temporary directory, case bookkeeping and the
# closing "N passed, N failed" line that ./run test reads.
set -uo pipefail

SUITE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
PASSED=0
FAILED=0
SUITE_TMP=$(mktemp -d "${TMPDIR:-/tmp}/zeb32-suite.XXXXXX")
# Cleanup steps of the suite run in reverse order at exit, also on failure.
SUITE_CLEANUP=()
suite_exit() {
  local i
  for ((i = ${#SUITE_CLEANUP[@]} - 1; i >= 0; i--)); do eval "${SUITE_CLEANUP[$i]}"; done
  rm -rf "$SUITE_TMP"
}
trap suite_exit EXIT

pass() { PASSED=$((PASSED + 1)); echo "PASS $1"; }
fail() {
  FAILED=$((FAILED + 1))
  echo "FAIL $1"
  shift
  local line
  for line in "$@"; do printf '     %s\n' "$line"; done
}

# Runs a command, keeping its exit code in RC, its standard output in OUT and
# its standard error in ERR (files: $SUITE_TMP/out, $SUITE_TMP/err).
run_cmd() {
  "$@" >"$SUITE_TMP/out" 2>"$SUITE_TMP/err"
  RC=$?
  OUT=$(cat "$SUITE_TMP/out")
  ERR=$(cat "$SUITE_TMP/err")
}

# check NAME CONDITION-COMMAND...: passes when the condition command succeeds;
# on failure shows the last command's exit code and output.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name" "rc=$RC" "stdout: ${OUT:0:600}" "stderr: ${ERR:0:600}"; fi
}

contains() { [[ "$1" == *"$2"* ]]; }

suite_end() {
  echo "$PASSED passed, $FAILED failed"
  [ "$FAILED" -eq 0 ]
}
