#!/usr/bin/env bash
# The demonstration (./run demo): a round trip through zebftp.
#   scripts/demo.sh                 against a throwaway local pyftpdlib server
#   scripts/demo.sh ftp://user@host[:port]/dir   against a server you name
# Makes a directory, uploads a generated file with its progress bar, lists it,
# downloads it again, compares the SHA-256 sums, deletes the file and removes
# the directory. Exits non-zero when any step fails.
#
# ZEB_DEMO_SIZE_MIB sets the file size (default 64). For a named server the
# password comes from the URL, ZEB_PASSWORD, or a prompt (asked once).
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZEBFTP=${ZEB_ZEBFTP:-$ROOT/build/posix/tools/zebftp/zebftp}
SIZE_MIB=${ZEB_DEMO_SIZE_MIB:-64}
# shellcheck source=scripts/ftpd.sh
source "$ROOT/scripts/ftpd.sh"

if ! [[ "$SIZE_MIB" =~ ^[0-9]+$ ]] || [ "$SIZE_MIB" -lt 1 ]; then
  echo "demo: ZEB_DEMO_SIZE_MIB must be a whole number of MiB, 1 or more" >&2
  exit 2
fi
if [ ! -x "$ZEBFTP" ]; then
  echo "demo: $ZEBFTP is missing; run ./run build first" >&2
  exit 2
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zeb32-demo.XXXXXX")
cleanup() {
  ftpd_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
[ -t 1 ] || say() { printf '\n==> %s\n' "$*"; }

if [ $# -ge 1 ]; then
  URL=${1%/}/
  case "$URL" in ftp://*) ;; *) echo "demo: the URL must begin with ftp://" >&2; exit 2 ;; esac
  authority=${URL#ftp://}
  authority=${authority%%/*}
  # Asked once here, the password reaches every zebftp run below through the
  # environment and never appears on a command line.
  if [[ "$authority" == *@* && "${authority%@*}" != *:* && -z "${ZEB_PASSWORD:-}" ]]; then
    if [ -t 0 ]; then
      read -rsp "Password for ${authority%@*}@${authority#*@}: " ZEB_PASSWORD
      echo
      export ZEB_PASSWORD
    fi
  fi
  SERVER_TEXT="the server at ${authority#*@}"
else
  mkdir -p "$WORK/root"
  FTPD_USER=demo
  ftpd_start "$WORK/root" 900 || exit 1
  ZEB_PASSWORD=$ZEB_FTPD_PASSWORD
  export ZEB_PASSWORD
  URL="ftp://demo@127.0.0.1:$FTPD_PORT/"
  SERVER_TEXT="a throwaway pyftpdlib server on 127.0.0.1:$FTPD_PORT (root $WORK/root, user demo, random password)"
fi

REMOTE_DIR="zeb32-demo-$$-$RANDOM"
FILE="demo-${SIZE_MIB}MiB.bin"
BYTES=$((SIZE_MIB * 1048576))
mkdir -p "$WORK/up" "$WORK/down"

echo "zeb32 demonstration: a round trip through zebftp against $SERVER_TEXT"
head -c "$BYTES" /dev/urandom >"$WORK/up/$FILE" || exit 1
SUM_UP=$(sha256sum "$WORK/up/$FILE" | cut -d' ' -f1)
echo "generated $FILE: $BYTES bytes of random data, SHA-256 $SUM_UP"

STEP_SECONDS=0
# The command line as shown: a password in a URL (ftp://user:password@host)
# becomes ***, so that a screen or a log of the demonstration never holds it.
shown() {
  printf '%s\n' "$*" | sed -E 's#(ftps?://[^/@:]*):[^/@]*@#\1:***@#g'
}
# Runs zebftp, showing the command (the password masked) and timing the
# whole run: connection, login, the commands and QUIT.
run() {
  printf '$ zebftp %s\n' "$(shown "$*")"
  local start end
  start=$(date +%s.%N)
  "$ZEBFTP" "$@"
  local rc=$?
  end=$(date +%s.%N)
  STEP_SECONDS=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  if [ $rc -ne 0 ]; then
    echo "demo: FAILED: zebftp exited with $rc" >&2
    exit 1
  fi
}
# The rate of the data transfer itself, from the library's debug log: the
# time stamps of the first block step (307 download, 407 upload; 317 and 417
# on the bulk path) and of the end-of-data step (308, 408), in
# seconds.milliseconds wrapping at 524.288. The way the bytes went (the
# designed step, or the bulk path and how) is named after the rate.
rate() {
  local log=$1 first=$2 last=$3 whole=$4
  tr -d '\r' <"$log" | awk -v b="$BYTES" -v first="^<($first):" -v last="<$last:" -v whole="$whole" '
    $0 ~ first && t1 == "" { t1 = substr($0, 6, 7) + 0 }
    index($0, last) == 1 && t2 == "" { t2 = substr($0, 6, 7) + 0 }
    /^Bulk transfer: .* steps/ { n = split($0, w, ", "); path = "bulk path, " w[n] }
    END {
      s = t2 - t1; if (s < 0) s += 524.288; if (s <= 0) s = 0.001
      if (path == "") path = "designed step"
      printf "%.1f MiB/s (%.2f s moving the data; %.2f s for the whole zebftp run; %s)", b / 1048576 / s, s, whole, path
    }'
}

say "make the directory $REMOTE_DIR"
run "$URL" mkdir "$REMOTE_DIR"

say "upload $FILE ($SIZE_MIB MiB)"
run --log "$WORK/put.log" "$URL" put "$WORK/up/$FILE" "$REMOTE_DIR/$FILE"
UP_RATE=$(rate "$WORK/put.log" "407|417" 408 "$STEP_SECONDS")

say "list $REMOTE_DIR"
run "$URL" ls -l "$REMOTE_DIR"

say "download it again"
run --log "$WORK/get.log" "$URL" get "$REMOTE_DIR/$FILE" "$WORK/down/$FILE"
DOWN_RATE=$(rate "$WORK/get.log" "307|317" 308 "$STEP_SECONDS")

say "compare the SHA-256 sums"
SUM_DOWN=$(sha256sum "$WORK/down/$FILE" | cut -d' ' -f1)
echo "uploaded   $SUM_UP"
echo "downloaded $SUM_DOWN"
if [ "$SUM_UP" != "$SUM_DOWN" ]; then
  echo "demo: FAILED: the downloaded file differs from the uploaded one" >&2
  exit 1
fi

say "delete the file and remove the directory (one connection, commands separated by ';')"
run "$URL" rm "$REMOTE_DIR/$FILE" ';' rmdir "$REMOTE_DIR" ';' ls
if [ -z "${1:-}" ] && [ -e "$WORK/root/$REMOTE_DIR" ]; then
  echo "demo: FAILED: $REMOTE_DIR is still on the server" >&2
  exit 1
fi

say "done"
echo "round trip of $SIZE_MIB MiB complete, the sums match"
echo "upload   $UP_RATE"
echo "download $DOWN_RATE"
