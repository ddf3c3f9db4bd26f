#!/usr/bin/env bash
# Vorp for Windows from end to end, under Wine on a virtual screen: each case
# starts the program in a fresh directory with its own setup files (the setup
# program is su_probe.exe, which records how it was started), drives the
# dialog and the message boxes through the window system with vorp_pilot.exe,
# and checks what they showed, the files afterwards and what was started.
# Run it under xvfb-run with WINEPREFIX set to a prefix of its own: at the end
# it stops that prefix's wineserver and with it every program left over.
#   e2e_wine.sh BUILD_DIR [SCREENSHOT]    (e.g. build/win32; SCREENSHOT: where
#                                          to put a picture of the dialog)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=checks.sh
source "$here/checks.sh"
build=$(cd "$1" && pwd)
shot=${2:-$build/setup/tests/vorp-dialog.png}
bin="$build/setup"
pilot="$bin/tests/vorp_pilot.exe"
address=$(web_address "$build")
case "${WINEPREFIX:-}" in
"" | "$HOME/.wine" | "$HOME/.wine/")
  echo "e2e_wine.sh: set WINEPREFIX to a prefix of its own" >&2
  exit 2
  ;;
esac
export WINEDEBUG=-all
work=$(mktemp -d /tmp/vorp-wine.XXXXXX)
cleanup() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# A wineserver left from a program run without this screen would show every
# window on a desktop that has no display.
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null

built_2002="This software was created 9/2002. New versions are released every 6 to\\r\\n12 months and can be downloaded from $address"
missing="Cannot find SU.BIN! Search for SU.BIN, rename to SU.EXE, then run."
box="box: owner none, modal task, icon exclamation, buttons OK:"
dialog="dialog: zeb32 Licence Agreement | REJECT | ACCEPT"

# ---- the module -------------------------------------------------------------

header=$(i686-w64-mingw32-objdump -p "$bin/VORP.EXE")
module=$(printf '%s\n' "$header" | awk '
  function hex(s,   i, n) {
    for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", tolower(substr(s, i, 1))) - 1
    return n
  }
  /^Magic/ { print "format", $NF }
  /^Subsystem/ { print "subsystem", $(NF-1), $NF }
  /^SizeOfStackReserve/ { print "stack", hex($2) }
  /^SizeOfHeapReserve/ { print "heap", hex($2) }
  /^\t\[ *[0-9]+\] [A-Z]+$/ { print "export", $NF }
  /DLL Name:/ { print "needs", toupper($3) }' | sort)
expect_same "module: 32-bit GUI program, heap and stack, exported callbacks, system DLLs" "$(sort <<EOF2
format (PE32)
subsystem (Windows GUI)
stack 8192
heap 1024
export ABOUTDLGPROC
export MAINWNDPROC
needs GDI32.DLL
needs KERNEL32.DLL
needs MSVCRT.DLL
needs USER32.DLL
EOF2
)" "$module"

expect_same "resources: dialog AboutBox and icon Vorp" "template: AboutBox and Vorp as laid out" \
  "$(timeout 30 wine "$pilot" template "$(winepath -w "$bin/VORP.EXE")" 2>&1 | tr -d '\r')"

# ---- the cases --------------------------------------------------------------

new_dir() {
  dir="$work/$1"
  mkdir -p "$dir"
}

setup_program() {
  cp "$bin/tests/su_probe.exe" "$1"
  touch -d "$2 12:00" "$1"
}

files() { (cd "$dir" && ls | tr '\n' ' '); }

start_vorp() {
  (cd "$dir" && exec wine "$bin/VORP.EXE") &
  vorp_pid=$!
}

# pilot STEP...: drives the running program; prints what it saw, without the
# dialog's place on the screen.
pilot() {
  (cd "$dir" && timeout 40 wine "$pilot" "$@") 2>&1 | tr -d '\r' | grep -v '^rect: '
}

# Waits (bounded) for the program to end and checks that it ended with 0.
expect_vorp_ends() {
  local tries=150
  while kill -0 "$vorp_pid" 2>/dev/null && [ $tries -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  if kill -0 "$vorp_pid" 2>/dev/null; then
    kill "$vorp_pid"
    fail "$1: the program ends" "still running"
  else
    wait "$vorp_pid"
    local rc=$?
    if [ $rc -eq 0 ]; then pass "$1: the program ends with 0"; else fail "$1: the program ends with 0" "ended with $rc"; fi
  fi
}

# expect_started NAME FILES: the setup program ran as SU.EXE with SW_SHOW (5)
# and the directory holds FILES afterwards.
expect_started() {
  wait_for_file "$dir/SU_RAN.TXT" 10
  expect_same "$1" "$2 SU_RAN.TXT |SU.EXE 5" "$(files)|$(tr -d '\r' <"$dir/SU_RAN.TXT" 2>/dev/null)"
}

new_dir accept-bin
setup_program "$dir/SU.BIN" 2002-09-01
start_vorp
# The picture of the dialog, cut from the screen.
place=$(cd "$dir" && timeout 40 wine "$pilot" dialog 2>&1 | tr -d '\r' | sed -n 's/^rect: //p')
if [ -n "$place" ]; then
  read -r x y w h <<<"$place"
  import -window root -crop "${w}x${h}+${x}+${y}" +repage -strip -define png:exclude-chunks=date,time "$shot" 2>/dev/null
fi
expect_same "accept-bin: the dialog, its build date" "$dialog
press 2: ACCEPT
$box $built_2002" "$(pilot dialog press 2 box)"
expect_vorp_ends accept-bin
expect_started "accept-bin: renamed and started with SW_SHOW" "SU.EXE"

# REJECT, and Escape and a request to close, which mean REJECT here too (the
# dialog manager would turn both into command 2, ACCEPT). Escape is pressed
# with the focus on ACCEPT; Tab moves it there from REJECT.
for way in reject escape close; do
  case $way in
  reject) steps=(dialog press 1 box box) told="press 1: REJECT" ;;
  escape) steps=(dialog tab escape box box) told=$'tab: to control 2\nescape: at control 2' ;;
  close) steps=(dialog close box box) told="close: asked" ;;
  esac
  new_dir "$way-bin"
  setup_program "$dir/SU.BIN" 2002-09-01
  start_vorp
  expect_same "$way-bin: the build date, then the cancel" "$dialog
$told
$box $built_2002
$box Reject - cancelling SETUP" "$(pilot "${steps[@]}")"
  expect_vorp_ends "$way-bin"
  sleep 0.5
  expect_same "$way-bin: nothing renamed or started" "SU.BIN " "$(files)"
done

new_dir accept-neither
start_vorp
expect_same "accept-neither: the missing file before and after the start" "$dialog
press 2: ACCEPT
$box $missing
$box $missing" "$(pilot dialog press 2 box box)"
expect_vorp_ends accept-neither

new_dir accept-both
setup_program "$dir/SU.BIN" 2002-09-01
setup_program "$dir/SU.EXE" 2011-03-15
start_vorp
expect_same "accept-both: the date of SU.BIN" "$dialog
press 2: ACCEPT
$box $built_2002" "$(pilot dialog press 2 box)"
expect_vorp_ends accept-both
expect_started "accept-both: SU.EXE not replaced, started" "SU.BIN SU.EXE"

checks_summary
