#!/usr/bin/env bash
# Vorp for terminals from end to end: each case runs the program of one build
# in a fresh directory with its own setup files, answers the dialog on
# standard input, and checks the messages shown, the files afterwards and
# what was started.
#   e2e_posix.sh BUILD_DIR      (e.g. build/posix)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=checks.sh
source "$here/checks.sh"
build=$(cd "$1" && pwd)
vorp="$build/setup/vorp"
label=$(basename "$build")
address=$(web_address "$build")
work=$(mktemp -d /tmp/vorp-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT

built_2002="This software was created 9/2002. New versions are released every 6 to\\n12 months and can be downloaded from $address"
built_2011="This software was created 3/2011. New versions are released every 6 to\\n12 months and can be downloaded from $address"
missing="Cannot find SU.BIN! Search for SU.BIN, rename to SU.EXE, then run."
reject="Reject - cancelling SETUP"

# A setup program that records under which name it ran: setup_program FILE TAG DATE
setup_program() {
  printf '#!/bin/sh\necho "%s $0" > ran.txt\n' "$2" >"$1"
  chmod 755 "$1"
  touch -d "$3 12:00" "$1"
}

# The texts of the message boxes in the program's output, one a line, with
# the box's line breaks shown as \n.
messages() {
  awk '/^\+-- Info / { inbox = 1; text = ""; next }
       inbox && /^\| +\[ OK \] +\|$/ { print text; inbox = 0; next }
       inbox { line = $0; sub(/^\| /, "", line); sub(/ *\|$/, "", line)
               text = text == "" ? line : text "\\n" line }' "$1"
}

# run_case NAME INPUT: runs Vorp in $dir with INPUT on standard input.
run_case() {
  printf '%b' "$2" | (cd "$dir" && timeout 10 "$vorp" >"$work/$1.out" 2>&1)
  local rc=$?
  [ $rc -eq 0 ] || fail "$label $1: exit code" "vorp ended with $rc" "$(tail -5 "$work/$1.out")"
}

new_dir() {
  dir="$work/$1"
  mkdir -p "$dir"
}

files() { (cd "$dir" && ls | tr '\n' ' '); }

# ---- the cases ------------------------------------------------------------

new_dir accept-bin
setup_program "$dir/SU.BIN" setup 2002-09-01
run_case accept-bin 'a\n\n'
expect_same "$label accept-bin: the build date" "$built_2002" "$(messages "$work/accept-bin.out")"
wait_for_file "$dir/ran.txt" 5
expect_same "$label accept-bin: renamed and started from here" "SU.EXE ran.txt |setup ./SU.EXE" \
  "$(files)|$(cat "$dir/ran.txt" 2>/dev/null)"
if grep -q 'zeb32 Licence Agreement' "$work/accept-bin.out" && grep -q '\[ REJECT \]  *\[ ACCEPT \]' "$work/accept-bin.out" &&
  [ "$(grep -c '^| ' "$work/accept-bin.out")" -ge 30 ]; then
  pass "$label accept-bin: the dialog shows title, agreement and buttons"
else
  fail "$label accept-bin: the dialog shows title, agreement and buttons" "$(head -40 "$work/accept-bin.out")"
fi

new_dir reject-at-end
setup_program "$dir/SU.BIN" setup 2002-09-01
run_case reject-at-end ''
sleep 0.2
expect_same "$label reject-at-end: the end of input rejects" "$built_2002
$reject|SU.BIN " "$(messages "$work/reject-at-end.out")|$(files)"

new_dir reject-after-asking-again
run_case reject-after-asking-again 'yes\n  Reject \n\n\n'
expect_same "$label reject-after-asking-again: asked twice, then rejected" "2|$missing
$reject" "$(grep -o 'Type R for REJECT' "$work/reject-after-asking-again.out" | wc -l)|$(messages "$work/reject-after-asking-again.out")"

new_dir accept-neither
run_case accept-neither 'ACCEPT\n\n\n'
expect_same "$label accept-neither: the missing file, twice" "$missing
$missing|" "$(messages "$work/accept-neither.out")|$(files)"

new_dir accept-both
setup_program "$dir/SU.BIN" bin 2002-09-01
setup_program "$dir/SU.EXE" exe 2011-03-15
run_case accept-both 'a\n\n'
wait_for_file "$dir/ran.txt" 5
expect_same "$label accept-both: the date of SU.BIN, the existing SU.EXE started" \
  "$built_2002|SU.BIN SU.EXE ran.txt |exe ./SU.EXE" \
  "$(messages "$work/accept-both.out")|$(files)|$(cat "$dir/ran.txt" 2>/dev/null)"

# Start failures arrive as the Windows start results: 5 access denied, 11 not
# a program.
new_dir accept-not-executable
setup_program "$dir/SU.EXE" exe 2011-03-15
chmod 644 "$dir/SU.EXE"
run_case accept-not-executable 'a\n\n\n'
expect_same "$label accept-not-executable: start error 5" "$built_2011
WinExec error 5" "$(messages "$work/accept-not-executable.out")"

new_dir accept-not-a-program
printf 'not a program\n' >"$dir/SU.EXE"
chmod 755 "$dir/SU.EXE"
touch -d '2011-03-15 12:00' "$dir/SU.EXE"
run_case accept-not-a-program 'a\n\n\n'
expect_same "$label accept-not-a-program: start error 11" "$built_2011
WinExec error 11" "$(messages "$work/accept-not-a-program.out")"

checks_summary
