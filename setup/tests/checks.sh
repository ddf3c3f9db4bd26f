# Shared by the end-to-end scripts: count checks and report them.
# Each check prints "ok - NAME" or "FAIL - NAME" with what was seen; the
# script ends with a line "N passed, N failed" and exits non-zero on a failure.
# File listings sort the same whatever the locale.
export LC_ALL=C
CHECKS_PASSED=0
CHECKS_FAILED=0

pass() {
  CHECKS_PASSED=$((CHECKS_PASSED + 1))
  echo "ok - $1"
}

# fail NAME DETAIL...
fail() {
  CHECKS_FAILED=$((CHECKS_FAILED + 1))
  echo "FAIL - $1"
  shift
  local detail
  for detail in "$@"; do printf '%s\n' "$detail" | sed 's/^/    /'; done
}

# expect_same NAME EXPECTED SEEN: passes when the two texts are equal.
expect_same() {
  if [ "$2" = "$3" ]; then
    pass "$1"
  else
    fail "$1" "expected:" "$(printf '%s\n' "$2" | sed 's/^/  /')" "seen:" "$(printf '%s\n' "$3" | sed 's/^/  /')"
  fi
}

# wait_for_file FILE SECONDS: the started setup program is not waited for.
wait_for_file() {
  local tries=$(($2 * 10))
  while [ ! -s "$1" ] && [ $tries -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  [ -s "$1" ]
}

# The address that ends the build-date message, as the build was configured.
web_address() {
  sed -n 's/^#define VORP_WEB_ADDRESS "\(.*\)"$/\1/p' "$1/setup/vorp_config.h"
}

checks_summary() {
  echo "$CHECKS_PASSED passed, $CHECKS_FAILED failed"
  [ "$CHECKS_FAILED" -eq 0 ]
}
