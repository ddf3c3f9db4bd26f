#!/usr/bin/env bash
# zebftp against a real FTP server (a throwaway pyftpdlib): every command,
# the failures and their exit codes, the password sources, the progress bar
# under a pseudo-terminal, and the Win32 build under Wine.
source "$(dirname "$0")/lib/harness.sh"
source "$SUITE_ROOT/scripts/ftpd.sh"

Z=$SUITE_ROOT/build/posix/tools/zebftp/zebftp
ZEXE=$SUITE_ROOT/build/win32/tools/zebftp/zebftp.exe
PTY=$SUITE_ROOT/tests/suites/lib/pty_run.py
export WINEDEBUG=-all

SERVER_ROOT=$SUITE_TMP/root
LOCAL=$SUITE_TMP/local
mkdir -p "$SERVER_ROOT" "$LOCAL"
ftpd_start "$SERVER_ROOT" 600 --anonymous || { echo "0 passed, 1 failed"; exit 1; }
SUITE_CLEANUP+=(ftpd_stop)
export ZEB_PASSWORD=$ZEB_FTPD_PASSWORD
URL=ftp://zeb@127.0.0.1:$FTPD_PORT/
cd "$LOCAL" || exit 1

head -c 3000000 /dev/urandom >"$LOCAL/data.bin"
printf 'one\ntwo\n' >"$SERVER_ROOT/lines.txt"

# ---- the commands, several on one connection ---------------------------
run_cmd "$Z" "$URL" mkdir box ';' put data.bin box/data.bin ';' ls -l box ';' ls box ';' \
  get box/data.bin copy.bin ';' cd box ';' pwd ';' quote SYST
check "one run: mkdir, put, ls -l, ls, get, cd, pwd, quote" [ "$RC" -eq 0 ]
check "put stored the file on the server" cmp -s data.bin "$SERVER_ROOT/box/data.bin"
check "get fetched the same bytes" cmp -s data.bin copy.bin
check "ls -l shows the file with its size" contains "$OUT" " 3000000 "
check "ls prints bare names, one a line, without CR" grep -qx 'data.bin' "$SUITE_TMP/out"
check "no CR reaches standard output" bash -c "! grep -q $'\r' '$SUITE_TMP/out'"
check "pwd after cd prints the server directory" grep -qx '/box' "$SUITE_TMP/out"
check "quote prints the server's reply" grep -q '^215 ' "$SUITE_TMP/out"
check "a summary line with the rate for each transfer" \
  bash -c "grep -q '^put data.bin: 3000000 bytes .*/s$' '$SUITE_TMP/err' && grep -q '^get copy.bin: 3000000 bytes' '$SUITE_TMP/err'"

run_cmd "$Z" "ftp://zeb@127.0.0.1:$FTPD_PORT/box" pwd
check "the URL's directory is entered after the login" grep -qx '/box' "$SUITE_TMP/out"

mkdir -p "$LOCAL/into"
run_cmd "$Z" "$URL" get lines.txt into
check "get into a local directory keeps the remote name" cmp -s "$SERVER_ROOT/lines.txt" into/lines.txt

run_cmd "$Z" -A "$URL" get lines.txt active.txt ';' ls
check "-A: active data connections" bash -c "[ $RC -eq 0 ] && cmp -s '$SERVER_ROOT/lines.txt' active.txt && grep -qx lines.txt '$SUITE_TMP/out'"

# pyftpdlib converts in ASCII mode (CR LF on the wire); -a writes the local
# line end, as curl --use-ascii and lftp get -a do, and sends CR LF.
run_cmd "$Z" -a "$URL" get lines.txt ascii.txt
check "-a transfers in ASCII: the file gets LF line ends" \
  [ "$RC" -eq 0 -a "$(od -An -c ascii.txt | tr -d ' \n')" = 'one\ntwo\n' ]
run_cmd wine "$ZEXE" -a "$URL" get lines.txt ascii-win.txt
check "zebftp.exe -a keeps the CR LF of the wire, Windows' own line end" \
  [ "$RC" -eq 0 -a "$(od -An -c ascii-win.txt | tr -d ' \n')" = 'one\r\ntwo\r\n' ]
printf 'up\ndown\n' >ascii-up.txt
run_cmd "$Z" -a "$URL" put ascii-up.txt ';' get ascii-up.txt ascii-up-back.txt
check "-a up and down again gives the same text" \
  bash -c "[ $RC -eq 0 ] && cmp -s ascii-up.txt ascii-up-back.txt"
run_cmd "$Z" "$URL" get ascii-up.txt ascii-up-raw.txt
check "... and the server stored it with its own line ends (pyftpdlib: LF)" cmp -s ascii-up.txt ascii-up-raw.txt

# ---- names outside ASCII: Cyrillic and Latin-1, as UTF-8 ------------------
# zebftp.exe reads its arguments from the wide command line, and the library
# opens the local files through the wide calls; pyftpdlib lists UTF8.
for prog in native wine; do
  if [ $prog = native ]; then zf=("$Z"); else zf=(wine "$ZEXE"); fi
  rm -rf "$SERVER_ROOT/u8-$prog" u8-$prog && mkdir -p u8-$prog && printf 'cyr %s\n' $prog >"u8-$prog/ж.txt" && printf 'lat %s\n' $prog >"u8-$prog/rü"
  run_cmd "${zf[@]}" -v "$URL" mkdir "u8-$prog" ';' put "u8-$prog/ж.txt" "u8-$prog/ж.txt" ';' put "u8-$prog/rü" "u8-$prog/rü" ';' \
    get "u8-$prog/ж.txt" "u8-$prog/ж-back.txt" ';' get "u8-$prog/rü" "u8-$prog/rü-back" ';' ls "u8-$prog"
  check "$prog: ж.txt and rü go up and down under their UTF-8 names" \
    bash -c "[ $RC -eq 0 ] && cmp -s 'u8-$prog/ж.txt' '$SERVER_ROOT/u8-$prog/ж.txt' && cmp -s 'u8-$prog/rü' '$SERVER_ROOT/u8-$prog/rü' && cmp -s 'u8-$prog/ж.txt' 'u8-$prog/ж-back.txt' && cmp -s 'u8-$prog/rü' 'u8-$prog/rü-back'"
  # (zebftp.exe's standard output ends its lines in CR LF, as Windows' does.)
  check "$prog: the listing prints the names in UTF-8" bash -c "tr -d '\r' <'$SUITE_TMP/out' | grep -qx 'ж.txt' && tr -d '\r' <'$SUITE_TMP/out' | grep -qx 'rü'"
  check "$prog: FEAT after the login, and the server's answer to OPTS UTF8 ON is taken as it comes" \
    bash -c "grep -q '^> FEAT' '$SUITE_TMP/err' && grep -q '^> OPTS UTF8 ON' '$SUITE_TMP/err'"
done

# ---- resume ------------------------------------------------------------
head -c 1000000 data.bin >partial.bin
run_cmd "$Z" -c "$URL" get box/data.bin partial.bin
check "get -c completes a partial local file" cmp -s data.bin partial.bin
run_cmd "$Z" -c "$URL" get box/data.bin partial.bin
check "get -c on a complete file leaves it and succeeds" \
  bash -c "[ $RC -eq 0 ] && grep -q 'complete already' '$SUITE_TMP/err' && cmp -s data.bin partial.bin"
head -c 1234567 data.bin >"$SERVER_ROOT/box/half.bin"
run_cmd "$Z" -v -c "$URL" put data.bin box/half.bin
check "put -c sends only the missing part with APPE" \
  bash -c "cmp -s data.bin '$SERVER_ROOT/box/half.bin' && grep -q '^> APPE box/half.bin' '$SUITE_TMP/err' && grep -q 'put data.bin: 1765433 bytes' '$SUITE_TMP/err'"

# Beyond 4 GiB, with sparse files: only the last 100 bytes travel.
truncate -s 5000000000 "$SERVER_ROOT/sparse.bin" sparse.bin
head -c 100 /dev/urandom >>"$SERVER_ROOT/sparse.bin"
run_cmd "$Z" -v -c "$URL" get sparse.bin
check "get -c resumes beyond 4 GiB (REST 5000000000)" \
  bash -c "[ $RC -eq 0 ] && grep -q '^> REST 5000000000' '$SUITE_TMP/err' && [ \$(stat -c %s sparse.bin) -eq 5000000100 ] && cmp -s <(tail -c 100 sparse.bin) <(tail -c 100 '$SERVER_ROOT/sparse.bin')"
truncate -s 5000000000 "$SERVER_ROOT/sparse.bin"
run_cmd "$Z" -v -c "$URL" put sparse.bin
check "put -c appends beyond 4 GiB" \
  bash -c "[ $RC -eq 0 ] && grep -q '^> APPE sparse.bin' '$SUITE_TMP/err' && [ \$(stat -c %s '$SERVER_ROOT/sparse.bin') -eq 5000000100 ] && cmp -s <(tail -c 100 sparse.bin) <(tail -c 100 '$SERVER_ROOT/sparse.bin')"
rm -f sparse.bin "$SERVER_ROOT/sparse.bin"

# ---- rm and rmdir ----------------------------------------------------------
run_cmd "$Z" "$URL" rm box/data.bin box/half.bin ';' rmdir box
check "rm and rmdir remove what they name" [ "$RC" -eq 0 -a ! -e "$SERVER_ROOT/box" ]

# ---- anonymous -------------------------------------------------------------
run_cmd env -u ZEB_PASSWORD "$Z" -v "ftp://127.0.0.1:$FTPD_PORT/" ls
check "without a user zebftp logs in as anonymous" \
  bash -c "[ $RC -eq 0 ] && grep -qx 'lines.txt' '$SUITE_TMP/out' && grep -q '^> USER anonymous' '$SUITE_TMP/err'"

# ---- failures: exit code, and the library's text with the server's reply --
REFUSED_PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
chmod 000 "$SERVER_ROOT/lines.txt" 2>/dev/null
failures=(
  # name | expected exit code | text on standard error | command
  "wrong password|3|FTP server returned error. 530|env ZEB_PASSWORD=wrong $Z $URL ls"
  "missing remote file (550)|7|FTP server returned error. 550|$Z $URL get no-such-file"
  "server refuses a write (anonymous, 550)|7|550|env -u ZEB_PASSWORD $Z ftp://127.0.0.1:$FTPD_PORT/ put data.bin"
  "unwritable local directory|5|cannot write into the local directory|$Z $URL get lines.txt /proc/lines.txt"
  "missing local file|5|no such local file|$Z $URL put no-such-local-file"
  "refused connection, in words|3|127.0.0.1:$REFUSED_PORT as zeb: Connection refused|$Z ftp://zeb@127.0.0.1:$REFUSED_PORT/ ls"
  "refused connection, in words under Wine|3|127.0.0.1:$REFUSED_PORT as zeb: Connection refused|wine $ZEXE ftp://zeb@127.0.0.1:$REFUSED_PORT/ ls"
  "unknown command|2|unknown command|$Z $URL fetch x"
  "missing argument|2|get: wrong number of arguments|$Z $URL get"
  "empty command between separators|2|empty command|$Z $URL pwd ; ; pwd"
  "not an ftp URL|2|must begin with ftp://|$Z http://127.0.0.1/ ls"
  "unknown option|2|unknown option|$Z --frobnicate $URL ls"
  "no password and no terminal|2|no password|env -u ZEB_PASSWORD $Z $URL ls"
  "first failure stops the run|7|cd no-such-dir|$Z $URL cd no-such-dir ; mkdir never-made"
)
for row in "${failures[@]}"; do
  IFS='|' read -r name code text command <<<"$row"
  # shellcheck disable=SC2086
  run_cmd $command </dev/null
  check "$name: exit $code and '$text'" bash -c "[ $RC -eq $code ] && grep -qF -- '$text' '$SUITE_TMP/err' && ! grep -q '(code -1[01][0-9][0-9][0-9])' '$SUITE_TMP/err'"
done
check "the failed run made nothing after the failure" [ ! -e "$SERVER_ROOT/never-made" ]

# ---- time-out: a server that accepts and never answers ---------------------
"$SUITE_ROOT/tests/suites/lib/silent_server.py" "$SUITE_TMP/silent.port" 120 &
SILENT_PID=$!
SUITE_CLEANUP+=("kill $SILENT_PID 2>/dev/null")
for _ in $(seq 50); do [ -s "$SUITE_TMP/silent.port" ] && break; sleep 0.1; done
SILENT_URL="ftp://zeb:$ZEB_FTPD_PASSWORD@127.0.0.1:$(cat "$SUITE_TMP/silent.port")/"
run_cmd "$Z" -t 1 "$SILENT_URL" ls
check "no greeting within the time-out: exit 6" bash -c "[ $RC -eq 6 ] && grep -qF 'Socket timed out.' '$SUITE_TMP/err'"

# Every time-out holds as given: no second wait for a QUIT reply that a
# silent server will not send either.
"$SUITE_ROOT/tests/suites/lib/dropping_server.py" "$SUITE_TMP/dropping.port" 120 &
DROPPING_PID=$!
SUITE_CLEANUP+=("kill $DROPPING_PID 2>/dev/null")
for _ in $(seq 50); do [ -s "$SUITE_TMP/dropping.port" ] && break; sleep 0.1; done
DROPPING_URL="ftp://zeb:x@127.0.0.1:$(cat "$SUITE_TMP/dropping.port")/"
timeouts=(
  # name | program | options | URL
  "-t 3 against a server that never greets|$Z|-t 3|$SILENT_URL"
  "--connect-timeout 2 bounds the greeting|$Z|--connect-timeout 2|$SILENT_URL"
  "--connect-timeout 2 against a host that drops the SYNs|$Z|--connect-timeout 2|$DROPPING_URL"
  "zebftp.exe: --connect-timeout 2 against a host that drops the SYNs|wine $ZEXE|--connect-timeout 2|$DROPPING_URL"
)
for row in "${timeouts[@]}"; do
  IFS='|' read -r name program opts url <<<"$row"
  limit=${opts##* }
  started=$(date +%s.%N)
  # shellcheck disable=SC2086
  run_cmd $program $opts "$url" ls
  took=$(awk "BEGIN { print $(date +%s.%N) - $started }")
  OUT="took $took s"
  check "$name: exit 6 by the deadline plus a margin" \
    bash -c "[ $RC -eq 6 ] && awk 'BEGIN { exit !($took < $limit + 1.5) }' && grep -qF 'Socket timed out.' '$SUITE_TMP/err'"
done

# While zebftp waits for the silent server, the password it was given in the
# URL must already be gone from the process list.
"$Z" -t 3 "$SILENT_URL" ls 2>/dev/null &
WAITING=$!
sleep 1
CMDLINE=$(tr '\0' ' ' <"/proc/$WAITING/cmdline" 2>/dev/null)
wait "$WAITING"
RC=$? OUT=$CMDLINE ERR=
check "the URL's password is scrubbed from the process list" \
  bash -c "[[ '$CMDLINE' == *'ftp://zeb:'* && '$CMDLINE' != *'$ZEB_FTPD_PASSWORD'* ]]"

# ---- connect time-out: a port whose listen queue is full drops the SYN ------
"$SUITE_ROOT/tests/suites/lib/full_listener.py" "$SUITE_TMP/full.port" 120 &
FULL_PID=$!
SUITE_CLEANUP+=("kill $FULL_PID 2>/dev/null")
for _ in $(seq 100); do [ -s "$SUITE_TMP/full.port" ] && break; sleep 0.1; done
FULL_URL="ftp://zeb@127.0.0.1:$(cat "$SUITE_TMP/full.port")/"
# Without the bound the connect would last as long as the system retries the
# SYN (minutes); the outer timeout only keeps the suite from hanging then.
run_cmd timeout 60 "$Z" --connect-timeout 2 "$FULL_URL" ls
check "--connect-timeout 2 ends a connect that is never answered: exit 6" \
  bash -c "[ $RC -eq 6 ] && grep -qF 'Socket timed out.' '$SUITE_TMP/err'"
run_cmd timeout 60 wine "$ZEXE" --connect-timeout 2 "$FULL_URL" ls
check "zebftp.exe: --connect-timeout 2 ends it the same way under Wine" \
  bash -c "[ $RC -eq 6 ] && grep -qF 'Socket timed out.' '$SUITE_TMP/err'"

# ---- password from a prompt, under a terminal ------------------------------
run_cmd env -u ZEB_PASSWORD "$PTY" --expect "Password for zeb@127.0.0.1:" --send "$ZEB_FTPD_PASSWORD" -- "$Z" "$URL" pwd
check "the password prompt logs in, and the typed password is not echoed" \
  bash -c "[ $RC -eq 0 ] && grep -q '^/' '$SUITE_TMP/out' && ! grep -qF '$ZEB_FTPD_PASSWORD' '$SUITE_TMP/out'"

# ---- progress bar ------------------------------------------------------------
head -c 8000000 /dev/urandom >"$SERVER_ROOT/big.bin"
run_cmd "$PTY" -- "$Z" "$URL" get big.bin big.bin ';' put big.bin big2.bin
check "under a terminal get and put draw a bar with percent, bytes, rate, time left" \
  bash -c "[ $RC -eq 0 ] && grep -aq $'\r' '$SUITE_TMP/out' && grep -aqE '100% \[=+\] 7.6 MiB / 7.6 MiB +[0-9.]+ [KMG]iB/s +[0-9:]+ left' '$SUITE_TMP/out' && grep -aq 'put big.bin: 8000000 bytes' '$SUITE_TMP/out'"
run_cmd "$Z" "$URL" get big.bin big3.bin
check "without a terminal there is no bar, only the summary" \
  bash -c "[ $RC -eq 0 ] && ! grep -q $'\r' '$SUITE_TMP/err' && [ \$(wc -l <'$SUITE_TMP/err') -eq 1 ]"
run_cmd "$PTY" -- "$Z" -q "$URL" get big.bin big4.bin
check "-q: no bar and no summary" bash -c "[ $RC -eq 0 ] && [ ! -s '$SUITE_TMP/out' ] && cmp -s big.bin big4.bin"
# The line fits the terminal at any width from 20 columns: whole parts go,
# none is ever cut. Each drawing is checked against the parts in their order.
part_re='^(\S.{0,23} )? *[0-9]+%( \[[=> ]+\])?( [0-9.]+ [KMGT]?i?B)?( / [0-9.]+ [KMGT]?i?B)?(  [0-9.]+ [KMGT]?i?B/s)?(  ([0-9:]+|--:--) left)? *$'
for columns in 20 50 80; do
  rm -f width.bin
  run_cmd "$PTY" --columns "$columns" -- "$Z" --limit-rate 8M "$URL" get big.bin width.bin
  tr '\r' '\n' <"$SUITE_TMP/out" | grep -a '%' | grep -av '^get ' >"$SUITE_TMP/lines"
  bad=$(grep -avcE "$part_re" "$SUITE_TMP/lines")
  long=$(awk -v w="$columns" 'length($0) > w - 1' "$SUITE_TMP/lines" | wc -l)
  OUT="$(sort -u "$SUITE_TMP/lines" | head -3)"
  check "progress at $columns columns: every drawing fits and is made of whole parts" \
    bash -c "[ $RC -eq 0 ] && [ -s '$SUITE_TMP/lines' ] && [ $bad -eq 0 ] && [ $long -eq 0 ] && cmp -s big.bin width.bin"
  case $columns in
    20) want=' [0-9]+% [0-9.]+ [KM]iB' ;;
    50) want='^width.bin +[0-9]+% [0-9.]+ [KM]iB  [0-9.]+ [KM]iB/s  [0-9:]+ left' ;;
    80) want='^width.bin +[0-9]+% \[[=> ]+\] [0-9.]+ [KM]iB / 7.6 MiB  [0-9.]+ [KM]iB/s  [0-9:]+ left' ;;
  esac
  check "progress at $columns columns keeps what matters most there" grep -aqE "$want" "$SUITE_TMP/lines"
done
rm -f c0.bin
run_cmd "$PTY" --columns 80 -- "$Z" -c "$URL" get big.bin c0.bin
check "-c from nothing shows the total and the percentage once known" \
  bash -c "[ $RC -eq 0 ] && grep -aqE '100% \[=+\] 7.6 MiB / 7.6 MiB' '$SUITE_TMP/out' && cmp -s big.bin c0.bin"

# ---- -v and --log ----------------------------------------------------------
run_cmd "$Z" -v --log "$SUITE_TMP/session.log" "$URL" get big.bin v.bin
check "-v shows commands and replies, the password never" \
  bash -c "grep -q '^> RETR big.bin' '$SUITE_TMP/err' && grep -q '^< 226' '$SUITE_TMP/err' && grep -qx '> PASS' '$SUITE_TMP/err' && ! grep -qF '$ZEB_FTPD_PASSWORD' '$SUITE_TMP/err'"
check "--log writes the library's debug log without the password" \
  bash -c "grep -q '^\*\*\* zebGetFile' '$SUITE_TMP/session.log' && ! grep -qF '$ZEB_FTPD_PASSWORD' '$SUITE_TMP/session.log'"

# ---- --help and the man page ---------------------------------------------------
run_cmd "$Z" --help
missing=
for word in ls get put mget mput cd pwd mkdir rmdir rm quote size mtime features --passive --active --ascii --binary --continue \
  --timeout --connect-timeout --log --verbose --quiet --version --force --output --user --parallel \
  --netrc-file --no-netrc --pacing --ssl --ssl-reqd --cacert --insecure ftps ZEB_PASSWORD \
  --remote-name --continue-at --upload-file --create-dirs --ftp-create-dirs --list-only --quote --silent \
  --show-error --write-out --limit-rate --ipv4 --ipv6 --epsv --disable-epsv --only-newer --delete --exclude \
  --dry-run --retry --retry-delay --dereference --max-dirs; do
  grep -qw -- "$word" "$SUITE_TMP/out" || missing+=" help:$word"
  grep -q -- "$(printf '%s' "$word" | sed 's/-/\\\\-/g')" "$SUITE_ROOT/tools/zebftp/zebftp.1" || missing+=" man:$word"
done
OUT=$missing
check "--help and the man page name every command, option and ZEB_PASSWORD" [ "$RC" -eq 0 -a -z "$missing" ]
run_cmd man -l "$SUITE_ROOT/tools/zebftp/zebftp.1"
check "the man page renders without warnings" bash -c "[ $RC -eq 0 ] && [ ! -s '$SUITE_TMP/err' ] && grep -q 'EXIT STATUS' '$SUITE_TMP/out'"
# Every exit status the program has is in the man page and in --help.
codes=$(sed -n 's/^ *ZF_EXIT_[A-Z_]* = \([0-9]*\),.*/\1/p' "$SUITE_ROOT/tools/zebftp/zebftp.h" | tr '\n' ' ')
missing=
for code in $codes; do
  grep -qx "\.B $code" "$SUITE_ROOT/tools/zebftp/zebftp.1" || missing+=" man:$code"
  "$Z" --help | tr -s ' \n' ' ' | grep -qE "[ ,]$code [a-z]" || missing+=" help:$code"
done
OUT="codes: $codes; missing:$missing"
check "the man page and --help list every exit status" [ -n "$codes" -a -z "$missing" ]

# ---- URLs as curl users type them ------------------------------------------
mkdir -p "$SERVER_ROOT/pub"
head -c 200000 /dev/urandom >"$SERVER_ROOT/pub/big.iso"
printf 'a\nb\n' >"$SERVER_ROOT/pub/notes.txt"
mkdir -p "$LOCAL/urls" && cd "$LOCAL/urls" || exit 1
run_cmd "$Z" "${URL}pub/big.iso"
check "a URL naming a file downloads it to its base name" bash -c "[ $RC -eq 0 ] && cmp -s '$SERVER_ROOT/pub/big.iso' big.iso"
run_cmd "$Z" "${URL}pub/big.iso" -o other.iso
check "-o after the URL names the local file" bash -c "[ $RC -eq 0 ] && cmp -s '$SERVER_ROOT/pub/big.iso' other.iso"
run_cmd "$Z" -c -v "${URL}pub/big.iso" get big.iso
check "the man page's example: a file URL, then get in its directory" \
  bash -c "[ $RC -eq 0 ] && grep -q 'complete already' '$SUITE_TMP/err' && ! grep -q '^zebftp: cd' '$SUITE_TMP/err'"
run_cmd "$Z" "${URL}pub/"
check "a URL ending in / lists the directory (LIST)" bash -c "[ $RC -eq 0 ] && grep -qE ' 200000 .* big.iso$' '$SUITE_TMP/out'"
run_cmd "$Z" "${URL}pub;type=d"
check ";type=d lists the names of a directory" bash -c "[ $RC -eq 0 ] && grep -qx 'big.iso' '$SUITE_TMP/out' && grep -qx 'notes.txt' '$SUITE_TMP/out'"
run_cmd "$Z" -v "${URL}pub/notes.txt;type=a"
check ";type=a is TYPE A for the file (local line ends), never part of a CWD or RETR" \
  bash -c "[ $RC -eq 0 ] && [ \"\$(od -An -c notes.txt | tr -d ' \n')\" = 'a\nb\n' ] && grep -q '^> TYPE A' '$SUITE_TMP/err' && ! grep -q 'type=' '$SUITE_TMP/err'"
run_cmd "$Z" "${URL}pub/missing.iso"
check "a URL naming a missing file: exit 7 with the server's reply" bash -c "[ $RC -eq 7 ] && grep -q '550' '$SUITE_TMP/err' && [ ! -e missing.iso ]"
run_cmd env -u ZEB_PASSWORD "$Z" -u "zeb:$ZEB_FTPD_PASSWORD" "ftp://127.0.0.1:$FTPD_PORT/pub/" -q ls
check "-u user:password logs in, options after the URL" bash -c "[ $RC -eq 0 ] && grep -qx 'big.iso' '$SUITE_TMP/out'"
run_cmd "$Z" -u zeb "ftp://127.0.0.1:$FTPD_PORT/" pwd
check "-u user takes the password from ZEB_PASSWORD" bash -c "[ $RC -eq 0 ] && grep -qx '/' '$SUITE_TMP/out'"
printf 'machine other.example login nobody password nothing\nmachine 127.0.0.1\n  login zeb\n  password "%s"\n' \
  "$ZEB_FTPD_PASSWORD" >"$SUITE_TMP/netrc"
chmod 600 "$SUITE_TMP/netrc"
run_cmd env -u ZEB_PASSWORD "$Z" -v --netrc-file "$SUITE_TMP/netrc" "ftp://127.0.0.1:$FTPD_PORT/" ls
check "--netrc-file: user and password of the host's entry" bash -c "[ $RC -eq 0 ] && grep -q '^> USER zeb$' '$SUITE_TMP/err'"
mkdir -p "$SUITE_TMP/home" && cp "$SUITE_TMP/netrc" "$SUITE_TMP/home/.netrc"
run_cmd env -u ZEB_PASSWORD HOME="$SUITE_TMP/home" "$Z" -v "ftp://zeb@127.0.0.1:$FTPD_PORT/" ls
check "~/.netrc gives the password of a user named in the URL" bash -c "[ $RC -eq 0 ] && grep -q '^> USER zeb$' '$SUITE_TMP/err'"
run_cmd env -u ZEB_PASSWORD HOME="$SUITE_TMP/home" "$Z" -v --no-netrc "ftp://127.0.0.1:$FTPD_PORT/" ls
check "--no-netrc: anonymous" bash -c "[ $RC -eq 0 ] && grep -q '^> USER anonymous$' '$SUITE_TMP/err'"
url_usage=(
  # name | URL | text
  "only a port may follow an IPv6 address|ftp://[::1]x/|only a :port may follow"
  "an ftps:// URL is checked as an ftp:// one|ftps://127.0.0.1:99999/|the port must be a number from 1 to 65535"
  "an unknown ;type=|${URL}pub/big.iso;type=x|;type= takes one letter"
  "an unclosed [|ftp://[::1/|no matching ]"
)
for row in "${url_usage[@]}"; do
  IFS='|' read -r name url text <<<"$row"
  run_cmd "$Z" "$url"
  check "$name: exit 2" bash -c "[ $RC -eq 2 ] && grep -qF -- '$text' '$SUITE_TMP/err'"
done
cd "$LOCAL" || exit 1

# ---- curl's option names, with curl's meaning ---------------------------------
mkdir -p "$LOCAL/curl" && cd "$LOCAL/curl" || exit 1
head -c 400000 /dev/urandom >"$SERVER_ROOT/pub/c.bin"
run_cmd "$Z" -O "${URL}pub/c.bin"
check "-O: the file is saved under its remote name" bash -c "[ $RC -eq 0 ] && cmp -s '$SERVER_ROOT/pub/c.bin' c.bin"
head -c 150000 "$SERVER_ROOT/pub/c.bin" >part.bin
run_cmd "$Z" -v -C - "${URL}pub/c.bin" -o part.bin
check "-C -: resumes at the size of the local file (REST 150000)" \
  bash -c "[ $RC -eq 0 ] && cmp -s '$SERVER_ROOT/pub/c.bin' part.bin && grep -q '^> REST 150000' '$SUITE_TMP/err'"
run_cmd "$Z" -C 100 "${URL}pub/c.bin"
check "-C with an offset is refused: exit 2" bash -c "[ $RC -eq 2 ] && grep -q \"takes '-'\" '$SUITE_TMP/err'"
echo up >t.txt
run_cmd "$Z" -T t.txt "${URL}pub/"
check "-T FILE URL/: uploads under the file's own name" bash -c "[ $RC -eq 0 ] && cmp -s t.txt '$SERVER_ROOT/pub/t.txt'"
run_cmd "$Z" -T t.txt "${URL}pub/named.txt"
check "-T FILE URL/NAME: uploads as NAME" bash -c "[ $RC -eq 0 ] && cmp -s t.txt '$SERVER_ROOT/pub/named.txt'"
run_cmd "$Z" -v -T t.txt --ftp-create-dirs "${URL}new1/new2/t2.txt"
check "--ftp-create-dirs: -T makes the URL's missing directories (MKD)" \
  bash -c "[ $RC -eq 0 ] && cmp -s t.txt '$SERVER_ROOT/new1/new2/t2.txt' && grep -q '^> MKD new2' '$SUITE_TMP/err'"
run_cmd "$Z" -T t.txt "${URL}new3/t.txt"
check "without --ftp-create-dirs a missing directory fails (550: exit 7)" bash -c "[ $RC -eq 7 ] && [ ! -e '$SERVER_ROOT/new3' ]"
run_cmd "$Z" --ftp-create-dirs "$URL" put t.txt made/deep/t.txt
check "--ftp-create-dirs: put makes the directories of its remote name" bash -c "[ $RC -eq 0 ] && cmp -s t.txt '$SERVER_ROOT/made/deep/t.txt'"
run_cmd "$Z" --create-dirs "${URL}pub/c.bin" -o a/b/c.bin
check "--create-dirs: -o a/b/c makes the local directories" bash -c "[ $RC -eq 0 ] && cmp -s '$SERVER_ROOT/pub/c.bin' a/b/c.bin"
run_cmd "$Z" -l "${URL}pub/"
check "-l, --list-only: a directory URL lists bare names (NLST)" \
  bash -c "[ $RC -eq 0 ] && grep -qx 'c.bin' '$SUITE_TMP/out' && ! grep -q ' c.bin' '$SUITE_TMP/out'"
run_cmd "$Z" -v -Q 'MKD /quoted' -Q '+RMD /quoted' -Q '-*BOGUS' -Q '-NOOP' "${URL}pub/" pwd
check "-Q: after the login, + after the URL's directory, - at the end, * may be refused" \
  bash -c "[ $RC -eq 0 ] && [ ! -e '$SERVER_ROOT/quoted' ] && [ \"\$(grep -E '^> (PASS|MKD|CWD|TYPE|RMD|PWD|BOGUS|NOOP)' '$SUITE_TMP/err' | cut -c3-6 | tr -d ' ' | tr '\n' ,)\" = 'PASS,MKD,CWD,TYPE,RMD,PWD,BOGU,NOOP,' ] && ! grep -q '^257\\|^200' '$SUITE_TMP/out'"
run_cmd "$Z" -Q 'BOGUS' "$URL" pwd
check "-Q: a refused command ends the run before the commands: exit 4" \
  bash -c "[ $RC -eq 4 ] && grep -q '^zebftp: -Q BOGUS: ' '$SUITE_TMP/err' && [ ! -s '$SUITE_TMP/out' ]"
run_cmd "$Z" -s "$URL" get no-such-file
check "-s: a failure prints nothing, the exit status tells (7)" bash -c "[ $RC -eq 7 ] && [ ! -s '$SUITE_TMP/err' ]"
run_cmd "$Z" -s -S "$URL" get no-such-file
check "-s -S: the failure's message still" bash -c "[ $RC -eq 7 ] && grep -q '550' '$SUITE_TMP/err' && [ \$(wc -l <'$SUITE_TMP/err') -eq 1 ]"
# One-letter options run together, as curl scripts write them; inside a
# command such a word stays a name.
rm -f bundled.bin
run_cmd "$Z" -sS "$URL" get no-such-file
check "-sS is -s -S: the failure's message, exit 7" bash -c "[ $RC -eq 7 ] && grep -q '550' '$SUITE_TMP/err' && [ \$(wc -l <'$SUITE_TMP/err') -eq 1 ]"
run_cmd "$Z" -sSo bundled.bin "${URL}pub/c.bin"
check "-sSo FILE: the last letter takes the next word" bash -c "[ $RC -eq 0 ] && cmp -s '$SERVER_ROOT/pub/c.bin' bundled.bin && [ ! -s '$SUITE_TMP/err' ]"
run_cmd "$Z" -sx "$URL" pwd
check "a bundle with a letter zebftp lacks is an unknown option: exit 2" bash -c "[ $RC -eq 2 ] && grep -q \"unknown option '-sx'\" '$SUITE_TMP/err'"
run_cmd "$PTY" -- "$Z" -s -f "${URL}pub/c.bin"
check "-s under a terminal: no bar and no summary" bash -c "[ $RC -eq 0 ] && [ ! -s '$SUITE_TMP/out' ]"
run_cmd "$Z" -s -f -w '%{response_code} %{size_download} %{size_upload} %{speed_download} %{time_total} %{exitcode}\n' "${URL}pub/c.bin"
check "-w: response code, sizes, speed, time and exit code as curl prints them" \
  bash -c "[ $RC -eq 0 ] && grep -qxE '226 400000 0 [0-9]+ [0-9]+\.[0-9]{6} 0' '$SUITE_TMP/out'"
run_cmd "$Z" -s -f -w 'a\\nb\\qc\n' "${URL}pub/c.bin"
check "-w: an escape other than \\n, \\r, \\t stays as written, as curl prints it" \
  bash -c "[ $RC -eq 0 ] && [ \"\$(cat '$SUITE_TMP/out')\" = 'a\\\\nb\\\\qc' ]"
printf 'code=%%{response_code}\\tup=%%{size_upload}\\n' >fmt.txt
run_cmd "$Z" -s -w @fmt.txt "$URL" put t.txt ';' get no-such-file
check "-w @FILE, after a failure too: the last reply's code and the bytes sent" \
  bash -c "[ $RC -eq 7 ] && [ \"\$(cat '$SUITE_TMP/out')\" = \"\$(printf 'code=550\\tup=3')\" ]"
run_cmd "$Z" -f --limit-rate 200K "${URL}pub/c.bin"
took=$(sed -n 's/^get c.bin: 400000 bytes .* in \([0-9.]*\) s,.*/\1/p' "$SUITE_TMP/err")
check "--limit-rate 200K: 400000 bytes take about two seconds, not less" \
  bash -c "[ $RC -eq 0 ] && [ -n '$took' ] && awk 'BEGIN { exit !($took >= 1.7) }' && cmp -s '$SERVER_ROOT/pub/c.bin' c.bin"
run_cmd "$Z" -v --epsv "$URL" ls
check "--epsv: EPSV first" bash -c "[ $RC -eq 0 ] && grep -q '^> EPSV' '$SUITE_TMP/err'"
run_cmd "$Z" -v --epsv --disable-epsv "$URL" ls
check "--disable-epsv: PASV" bash -c "[ $RC -eq 0 ] && grep -q '^> PASV' '$SUITE_TMP/err' && ! grep -q '^> EPSV' '$SUITE_TMP/err'"
# -4 and -6 say how localhost is looked up; in a namespace of its own, where
# no name server can be asked, localhost has an IPv4 address alone.
for row in "-4|Connection refused" "-6|The host name has no address"; do
  IFS='|' read -r flag text <<<"$row"
  run_cmd unshare -n sh -c "ip link set lo up && exec env ZEB_PASSWORD=x '$Z' $flag ftp://zeb@localhost:1/ ls"
  check "$flag: localhost looked up as $flag asks: '$text'" bash -c "[ $RC -eq 3 ] && grep -qF '$text' '$SUITE_TMP/err'"
done

# ---- options after the URL and among the commands ------------------------------
run_cmd "$Z" "$URL" ls -l pub -v
check "ls -l stays a long listing, and -v after it is an option" \
  bash -c "[ $RC -eq 0 ] && grep -qE ' 400000 .* c.bin$' '$SUITE_TMP/out' && grep -q '^> LIST pub' '$SUITE_TMP/err'"
rm -f o1.txt
run_cmd "$Z" "$URL" get lines.txt o1.txt ';' get lines.txt o1.txt -f -q
check "an option after a later command holds for the run (-f, -q)" \
  bash -c "[ $RC -eq 0 ] && cmp -s '$SERVER_ROOT/lines.txt' o1.txt && [ ! -s '$SUITE_TMP/err' ]"
echo odd >"$SERVER_ROOT/-odd" && echo odder >"$SERVER_ROOT/--odder"
run_cmd "$Z" "$URL" rm -odd ';' rm -- --odder
check "a single-dash word is a name; after -- a command takes any word" \
  bash -c "[ $RC -eq 0 ] && [ ! -e '$SERVER_ROOT/-odd' ] && [ ! -e '$SERVER_ROOT/--odder' ]"
run_cmd "$Z" "$URL" rm --odder
check "an unknown --word among the commands is an unknown option: exit 2" \
  bash -c "[ $RC -eq 2 ] && grep -q \"unknown option '--odder'\" '$SUITE_TMP/err'"
run_cmd "$Z" -v "$URL" quote SITE -l
check "quote takes its words as they are" bash -c "grep -q '^> SITE -l$' '$SUITE_TMP/err'"
run_cmd "$Z" "$URL" get lines.txt --delete
check "the mirror options without get -r or put -r: exit 2" bash -c "[ $RC -eq 2 ] && grep -q 'are for get -r and put -r' '$SUITE_TMP/err'"
cd "$LOCAL" || exit 1

# ---- the user's local files ---------------------------------------------------
mkdir -p "$LOCAL/keep" && cd "$LOCAL/keep" || exit 1
echo precious >mine.txt
run_cmd "$Z" "$URL" get lines.txt mine.txt
check "get never replaces an existing local file silently (exit 5)" \
  bash -c "[ $RC -eq 5 ] && grep -q 'exists; -c resumes it, -f replaces it' '$SUITE_TMP/err' && [ \"\$(cat mine.txt)\" = precious ]"
run_cmd "$Z" -f "$URL" get no-such-file mine.txt
check "a failed download with -f leaves the existing file as it was" \
  bash -c "[ $RC -eq 7 ] && [ \"\$(cat mine.txt)\" = precious ] && [ \$(ls -A | wc -l) -eq 1 ]"
run_cmd "$Z" -f "$URL" get lines.txt mine.txt
check "-f replaces it once the download is complete" bash -c "[ $RC -eq 0 ] && cmp -s '$SERVER_ROOT/lines.txt' mine.txt && [ \$(ls -A | wc -l) -eq 1 ]"
head -c 300 /dev/urandom >"$SERVER_ROOT/pub/small.bin"
head -c 500 /dev/urandom >small.bin
run_cmd "$Z" -c "$URL" get pub/small.bin
check "-c with a local file larger than the remote one: exit 10, file kept" \
  bash -c "[ $RC -eq 10 ] && [ \$(stat -c %s small.bin) -eq 500 ] && grep -q 'cannot resume' '$SUITE_TMP/err'"
run_cmd "$Z" "$URL" put small.bin pub/
check "put FILE dir/ keeps the name in that directory" bash -c "[ $RC -eq 0 ] && cmp -s small.bin '$SERVER_ROOT/pub/small.bin'"
run_cmd "$Z" --log "$SUITE_TMP/private.log" "$URL" pwd
check "--log creates its file readable by the owner only" [ "$(stat -c %a "$SUITE_TMP/private.log" 2>/dev/null)" = 600 ]
cd "$LOCAL" || exit 1

# ---- a server that misbehaves on purpose ---------------------------------------
"$SUITE_ROOT/tests/suites/lib/scripted_ftpd.py" "$SUITE_TMP/scripted.port" 300 &
SCRIPTED_PID=$!
SUITE_CLEANUP+=("kill $SCRIPTED_PID 2>/dev/null")
for _ in $(seq 50); do [ -s "$SUITE_TMP/scripted.port" ] && break; sleep 0.1; done
SCRIPTED=ftp://127.0.0.1:$(cat "$SUITE_TMP/scripted.port")/
mkdir -p "$LOCAL/odd/in/here" && cd "$LOCAL/odd/in/here" || exit 1
echo older >short.bin
run_cmd "$Z" -f "$SCRIPTED" get short.bin
check "a short download (500 of 1000 announced bytes) is exit 9, keeps the old file and the 500 bytes as .in.short.bin" \
  bash -c "[ $RC -eq 9 ] && grep -q '500 of 1000 bytes' '$SUITE_TMP/err' && [ \"\$(cat short.bin)\" = older ] && [ \$(stat -c %s .in.short.bin) -eq 500 ] && [ \$(ls -A | wc -l) -eq 2 ]"
rm -f .in.short.bin
# An interrupted download: the new file beside the target becomes the partial
# file, the old one stays.
echo older >slow.bin
"$Z" -f -q "$SCRIPTED" get slow.bin 2>"$SUITE_TMP/err" &
SLOW=$!
for _ in $(seq 100); do compgen -G 'slow.bin.zebftp-*' >/dev/null && break; sleep 0.05; done
seen=$(compgen -G 'slow.bin.zebftp-*')
sleep 0.3
kill -TERM "$SLOW"
wait "$SLOW"
RC=$? OUT="seen: $seen; now: $(ls -A | tr '\n' ' ')" ERR=$(cat "$SUITE_TMP/err")
check "an interrupted download keeps what arrived as .in.slow.bin and the old file as it was (exit 143)" \
  bash -c "[ $RC -eq 143 ] && [ -n '$seen' ] && [ ! -e '$seen' ] && [ \"\$(cat slow.bin)\" = older ] && [ -s .in.slow.bin ]"
rm -f slow.bin .in.slow.bin
refusals=(
  # name | file | exit code
  "530 after the login: not allowed|denied.bin|8"
  "553: a name the server does not take|badname.bin|7"
  "another refusal (451)|busy.bin|4"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r name file code <<<"$row"
  run_cmd "$Z" "$SCRIPTED" get "$file"
  check "$name: exit $code" bash -c "[ $RC -eq $code ] && [ ! -e '$file' ]"
done
run_cmd "$Z" "$SCRIPTED" quote SITE BUSY
check "quote fails on a 4xx reply" bash -c "[ $RC -eq 4 ] && grep -q '450 busy now' '$SUITE_TMP/err'"
run_cmd "$Z" "$SCRIPTED" mget 's*l*.bin' '.*'
check "mget leaves out remote names that would leave the directory, the others go on" \
  bash -c "[ $RC -ne 0 ] && [ ! -e ../up.txt ] && [ ! -e ../../up.txt ] && cmp -s small.bin <(python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(1000)))') && grep -q 'not a safe local file name' '$SUITE_TMP/err' && grep -q '^mget: 2 files, .*; 1 failed' '$SUITE_TMP/err'"
run_cmd "$Z" -v "$SCRIPTED" ls ';' pwd ';' quote SITE ESC
check "server text (listing, pwd, quote, -v dialogue) shows its control characters made visible" \
  bash -c "[ $RC -eq 0 ] && ! grep -q $'\x1b' '$SUITE_TMP/out' '$SUITE_TMP/err' && grep -qF '< 200 look \x1b]0;title\x07 here' '$SUITE_TMP/err' && grep -qF 'red\x1b[31mname.txt' '$SUITE_TMP/out' && grep -qF '/\x1b[2Jcleared' '$SUITE_TMP/out' && grep -qF '\x1b]0;title\x07' '$SUITE_TMP/out'"
run_cmd "$PTY" -- "$Z" "$SCRIPTED" get huge.bin beyond.bin
check "the bar shows the percentage and the size of a file beyond 2 GiB" \
  bash -c "[ $RC -eq 0 ] && grep -aqE '  0% \[.*1000 B / 2.8 GiB' '$SUITE_TMP/out'"
run_cmd wine "$ZEXE" "$SCRIPTED" get '..\..\win.txt'
check "zebftp.exe never writes a remote name such as ..\\..\\x outside the directory" \
  bash -c "[ $RC -eq 5 ] && [ ! -e '$LOCAL/odd/win.txt' ] && [ ! -e '$LOCAL/odd/in/win.txt' ]"
run_cmd wine "$ZEXE" -f "$SCRIPTED" get short.bin
check "zebftp.exe: a short download is exit 9 too" bash -c "[ $RC -eq 9 ] && [ \"\$(cat short.bin)\" = older ]"
cd "$LOCAL" || exit 1

# ---- many files ----------------------------------------------------------------
rm -rf "$LOCAL/tree" && mkdir -p "$LOCAL/tree/sub/deeper"
for n in 1 2 3 4 5 6; do head -c $((n * 20011)) /dev/urandom >"$LOCAL/tree/f$n.bin"; done
echo hello >"$LOCAL/tree/sub/s.txt"
echo deep >"$LOCAL/tree/sub/deeper/d.txt"
: >"$LOCAL/tree/sub/empty.dat"
run_cmd "$Z" -P 4 "$URL" put -r tree up ';' get -r up down
check "put -r and get -r on 4 connections: the tree byte-exact, a summary line each" \
  bash -c "[ $RC -eq 0 ] && diff -r tree '$SERVER_ROOT/up' && diff -r tree down && grep -q '^put -r: 9 files, .* on 4 connections$' '$SUITE_TMP/err' && grep -q '^get -r: 9 files, ' '$SUITE_TMP/err'"
mkdir -p "$LOCAL/many" && cd "$LOCAL/many" || exit 1
run_cmd "$Z" -P 3 "$URL" mget 'up/f?.bin' 'up/sub/*.txt'
check "mget with * and ? fetches exactly the matching files" \
  bash -c "[ $RC -eq 0 ] && [ \"\$(ls | tr '\n' ' ')\" = 'f1.bin f2.bin f3.bin f4.bin f5.bin f6.bin s.txt ' ] && cmp -s f6.bin ../tree/f6.bin"
rm f3.bin && echo mine >f2.bin
run_cmd "$Z" -P 2 "$URL" mget 'up/f*.bin'
check "one file's failure is reported, the others go on, the exit is non-zero" \
  bash -c "[ $RC -eq 5 ] && cmp -s f3.bin ../tree/f3.bin && [ \"\$(cat f2.bin)\" = mine ] && grep -q '^mget: 1 file, .*; 5 failed$' '$SUITE_TMP/err'"
cd "$LOCAL/tree" || exit 1
run_cmd "$Z" "$URL" mkdir flat ';' cd flat ';' mput 'f*.bin' sub/s.txt
check "mput with a wildcard and a plain name" \
  bash -c "[ $RC -eq 0 ] && [ \$(ls '$SERVER_ROOT/flat' | wc -l) -eq 7 ] && cmp -s f4.bin '$SERVER_ROOT/flat/f4.bin' && cmp -s sub/s.txt '$SERVER_ROOT/flat/s.txt'"
for program in "$Z" "wine $ZEXE"; do
  # shellcheck disable=SC2086
  run_cmd $program "$URL" mkdir "flat-${program##*/}" ';' cd "flat-${program##*/}" ';' mput 's?b/*/*.txt' '[f]?.bin' 'nothing/*/x'
  check "${program##*/}: mput with wildcards in every part of the path: the matches go, a pattern without any fails (exit 5)" \
    bash -c "[ $RC -eq 5 ] && [ \"\$(ls '$SERVER_ROOT/flat-${program##*/}' | tr '\n' ' ')\" = 'd.txt f1.bin f2.bin f3.bin f4.bin f5.bin f6.bin ' ] && grep -q 'mput nothing/\*/x: no local file matches' '$SUITE_TMP/err'"
done
touch -d '2001-02-03 04:05:06 UTC' "$SERVER_ROOT/lines.txt"
run_cmd "$Z" "$URL" size lines.txt ';' mtime lines.txt ';' features ';' ls -m
check "size, mtime and features print the server's answers" \
  bash -c "[ $RC -eq 0 ] && head -2 '$SUITE_TMP/out' | tr '\n' '|' | grep -qx '8|2001-02-03 04:05:06 UTC|' && grep -qx 'MDTM' '$SUITE_TMP/out' && grep -qx 'SIZE' '$SUITE_TMP/out'"
check "ls -m prints the facts and the name of each entry" \
  bash -c "grep -E ' lines.txt\$' '$SUITE_TMP/out' | grep 'type=file;' | grep -q 'size=8;'"
run_cmd "$Z" "$URL" size missing.txt
check "size of a missing file fails as not found" [ "$RC" -eq 7 ]
run_cmd "$Z" "$URL" quote HELP
check "quote prints every line of a multi-line reply" \
  bash -c "[ $RC -eq 0 ] && [ \$(wc -l <'$SUITE_TMP/out') -gt 2 ] && head -1 '$SUITE_TMP/out' | grep -q '^214-' && tail -1 '$SUITE_TMP/out' | grep -q '^214 ' && ! grep -q $'\r' '$SUITE_TMP/out'"
run_cmd "$Z" "$URL" mput 'nothing*.here'
check "mput with no match fails" bash -c "[ $RC -eq 5 ] && grep -q 'no local file matches' '$SUITE_TMP/err'"
cd "$LOCAL" || exit 1
run_cmd "$Z" --pacing -P 2 "$URL" get -r up paced
check "--pacing: the designed pauses, the same bytes" bash -c "[ $RC -eq 0 ] && diff -r tree paced"

# ---- shell globs, on both targets -------------------------------------------------
# The same table for the native zebftp (fnmatch) and zebftp.exe (its own
# matcher): * and ? never stop early, [...] sets, \ escapes, a leading dot
# only by a dot, and wildcards in every segment of the path.
mkdir -p "$SERVER_ROOT/logs/old" "$SERVER_ROOT/gtree/a" "$SERVER_ROOT/gtree/b" "$SERVER_ROOT/gtree/c.d"
for n in app1.log.gz web.log.gz a.b.gz .hidden.gz notes.txt 'b[1].txt' ab.txt; do echo "$n" >"$SERVER_ROOT/logs/$n"; done
echo old >"$SERVER_ROOT/logs/old/old.gz"
echo 1 >"$SERVER_ROOT/gtree/a/one.dat"; echo 2 >"$SERVER_ROOT/gtree/b/two.dat"; echo 3 >"$SERVER_ROOT/gtree/b/three.txt"
echo 4 >"$SERVER_ROOT/gtree/c.d/four.dat"
globs=(
  # pattern | the files that arrive (sorted), or "-" for none (exit 7)
  'logs/*.gz|a.b.gz app1.log.gz web.log.gz'
  'logs/*gz|a.b.gz app1.log.gz web.log.gz'
  'logs/*.*.gz|a.b.gz app1.log.gz web.log.gz'
  'logs/a*|a.b.gz ab.txt app1.log.gz'
  'logs/?b.txt|ab.txt'
  'logs/.*|.hidden.gz'
  'logs/*hidden*|-'
  'logs/[aw]*.gz|a.b.gz app1.log.gz web.log.gz'
  'logs/[!a]*|b[1].txt notes.txt web.log.gz'
  'logs/[^a-p]*|web.log.gz'
  'logs/b\[1\].txt|b[1].txt'
  'logs/b[[]1].txt|b[1].txt'
  'logs/not\es.txt|notes.txt'
  'logs/*.t[a-z]t|ab.txt b[1].txt notes.txt'
  'logs/[]ab]b.txt|ab.txt'
  'gtree/*/*.dat|four.dat one.dat two.dat'
  'g*/[ab]/t*|three.txt two.dat'
  'gtree/*.d/*|four.dat'
  'l?gs/old/*|old.gz'
  'logs/*.zip|-'
)
for program in "$Z" "wine $ZEXE"; do
  for row in "${globs[@]}"; do
    IFS='|' read -r pattern expected <<<"$row"
    rm -rf "$LOCAL/globbed" && mkdir -p "$LOCAL/globbed" && cd "$LOCAL/globbed" || exit 1
    # shellcheck disable=SC2086
    run_cmd $program -q "$URL" mget "$pattern"
    got=$(ls -A | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
    OUT="got: '$got'"
    if [ "$expected" = - ]; then
      check "${program##*/}: mget '$pattern' matches nothing: exit 7" bash -c "[ $RC -eq 7 ] && [ -z '$got' ]"
    else
      check "${program##*/}: mget '$pattern' fetches $expected" bash -c "[ $RC -eq 0 ] && [ '$got' = '$expected' ]"
    fi
  done
done
cd "$LOCAL" || exit 1

# ---- ls -R ------------------------------------------------------------------------
run_cmd "$Z" "$URL" ls -R gtree
pairs=$(awk '/:$/ { d = substr($0, 1, length($0) - 1); next } NF { print d "/" $0 }' "$SUITE_TMP/out" | LC_ALL=C sort | tr '\n' ' ')
OUT=$pairs
check "ls -R lists every directory of the tree, ls -R style" \
  bash -c "[ $RC -eq 0 ] && head -1 '$SUITE_TMP/out' | grep -qx 'gtree:' && [ '$pairs' = 'gtree/a gtree/a/one.dat gtree/b gtree/b/three.txt gtree/b/two.dat gtree/c.d gtree/c.d/four.dat ' ]"
run_cmd "$Z" "$URL" ls -lR gtree
check "ls -lR gives each directory's LIST" \
  bash -c "[ $RC -eq 0 ] && grep -qx 'gtree/b:' '$SUITE_TMP/out' && grep -qE '^-.* two.dat$' '$SUITE_TMP/out' && grep -qE '^d.* c.d$' '$SUITE_TMP/out'"

# ---- standard input and output ---------------------------------------------------------
for program in "$Z" "wine $ZEXE"; do
  name=${program##*/}
  rm -f piped.bin
  # shellcheck disable=SC2086
  run_cmd $program "$URL" put data.bin "piped-$name.bin"
  # shellcheck disable=SC2086
  $program -q "$URL" get "piped-$name.bin" - 2>"$SUITE_TMP/err" | cat >piped.bin
  RC=${PIPESTATUS[0]} ERR=$(cat "$SUITE_TMP/err")
  check "$name: get NAME - writes the file to standard output, byte-exact, and no file named -" \
    bash -c "[ $RC -eq 0 ] && cmp -s data.bin piped.bin && [ ! -e ./- ] && ! compgen -G '*.zebftp-*' >/dev/null"
  # shellcheck disable=SC2086
  head -c 777777 data.bin | $program -q "$URL" put - "stdin-$name.bin" 2>"$SUITE_TMP/err"
  RC=${PIPESTATUS[1]} ERR=$(cat "$SUITE_TMP/err")
  check "$name: put - NAME reads standard input" \
    bash -c "[ $RC -eq 0 ] && cmp -s <(head -c 777777 data.bin) '$SERVER_ROOT/stdin-$name.bin'"
done
"$Z" -o - "${URL}piped-zebftp.bin" 2>"$SUITE_TMP/err" | cat >piped.bin
RC=${PIPESTATUS[0]} ERR=$(cat "$SUITE_TMP/err")
check "-o - with a file URL writes to standard output; the summary goes to standard error" \
  bash -c "[ $RC -eq 0 ] && cmp -s data.bin piped.bin && [ ! -e ./- ] && grep -q 'bytes' '$SUITE_TMP/err'"
run_cmd "$PTY" -- bash -c "'$Z' '$URL' get piped-zebftp.bin - >'$LOCAL/tty-piped.bin'"
check "on a terminal standard error draws the bar while the file goes to standard output" \
  bash -c "[ $RC -eq 0 ] && cmp -s data.bin tty-piped.bin && grep -aq $'\r' '$SUITE_TMP/out' && grep -aqE '100% ' '$SUITE_TMP/out'"

# ---- -f and special files ----------------------------------------------------------------
mkdir -p "$LOCAL/special" && cd "$LOCAL/special" || exit 1
echo old >target.txt && ln -sf target.txt link.txt && rm -f fifo && mkfifo fifo
run_cmd "$Z" -f "$URL" get lines.txt link.txt
check "-f through a symbolic link replaces its target and keeps the link" \
  bash -c "[ $RC -eq 0 ] && [ -L link.txt ] && cmp -s '$SERVER_ROOT/lines.txt' target.txt"
cat fifo >from-fifo.txt &
READER=$!
run_cmd timeout 20 "$Z" -f "$URL" get lines.txt fifo
wait "$READER"
check "-f writes into a FIFO and leaves it a FIFO" \
  bash -c "[ $RC -eq 0 ] && [ -p fifo ] && cmp -s '$SERVER_ROOT/lines.txt' from-fifo.txt"
# A reader that falls behind: the FIFO fills, and the download waits for it.
{ sleep 0.5; cat; } <fifo >from-fifo-slow.bin &
READER=$!
sleep 0.2
run_cmd timeout 20 "$Z" -f "$URL" get piped-zebftp.bin fifo
wait "$READER"
check "-f into a FIFO whose reader is slow: every byte arrives" \
  bash -c "[ $RC -eq 0 ] && [ -p fifo ] && cmp -s '$LOCAL/data.bin' from-fifo-slow.bin"
cat fifo >from-fifo.bin &
READER=$!
run_cmd timeout 30 "$Z" -v -f --retry 1 --retry-delay 1 "$SCRIPTED" get cut.bin fifo
wait "$READER"
check "--retry into a FIFO goes on with REST at what its reader has: no byte twice" \
  bash -c "[ $RC -eq 0 ] && grep -q '^> REST 5000' '$SUITE_TMP/err' && cmp -s from-fifo.bin <(python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(10000)))')"
run_cmd timeout 20 "$Z" -f "$URL" get lines.txt fifo
check "-f into a FIFO that no one reads: refused at once (exit 5), still a FIFO" \
  bash -c "[ $RC -eq 5 ] && [ -p fifo ] && grep -q 'FIFO that no one reads' '$SUITE_TMP/err'"
run_cmd "$Z" -f "$URL" get lines.txt /dev/null
check "-f into a device writes into it (/dev/null stays a device)" bash -c "[ $RC -eq 0 ] && [ -c /dev/null ]"
ln -sf nowhere dangling.txt
run_cmd "$Z" -f "$URL" get lines.txt dangling.txt
check "-f through a link to nothing: refused (exit 5), the link as it was" \
  bash -c "[ $RC -eq 5 ] && [ -L dangling.txt ] && [ ! -e nowhere ]"
cd "$LOCAL" || exit 1

# ---- recursive walks without end -------------------------------------------------------------
rm -rf "$LOCAL/top" "$LOCAL/other" && mkdir -p "$LOCAL/top/sub" "$LOCAL/other"
echo file >"$LOCAL/top/file.txt"; echo sub >"$LOCAL/top/sub/s.txt"; echo other >"$LOCAL/other/o.txt"
ln -s . "$LOCAL/top/loop"; ln -s .. "$LOCAL/top/sub/up"; ln -s ../other "$LOCAL/top/linked"
run_cmd timeout 60 "$Z" -v "$URL" put -r top up-links
stors=$(grep -c '^> STOR' "$SUITE_TMP/err"); mkds=$(grep -c '^> MKD' "$SUITE_TMP/err")
OUT="STOR $stors MKD $mkds"
check "put -r does not follow links to directories: 2 STOR, 2 MKD, a note for each link" \
  bash -c "[ $RC -eq 0 ] && [ $stors -eq 2 ] && [ $mkds -eq 2 ] && [ ! -e '$SERVER_ROOT/up-links/loop' ] && [ \$(grep -c 'a link to a directory; not followed' '$SUITE_TMP/err') -eq 3 ]"
run_cmd timeout 60 "$Z" -v --dereference "$URL" put -r top up-deref
stors=$(grep -c '^> STOR' "$SUITE_TMP/err"); mkds=$(grep -c '^> MKD' "$SUITE_TMP/err")
OUT="STOR $stors MKD $mkds"
check "put -r --dereference follows them but never into one directory twice: 3 STOR, 3 MKD" \
  bash -c "[ $RC -eq 0 ] && [ $stors -eq 3 ] && [ $mkds -eq 3 ] && cmp -s other/o.txt '$SERVER_ROOT/up-deref/linked/o.txt' && [ ! -e '$SERVER_ROOT/up-deref/loop' ]"
mkdir -p "$LOCAL/walks" && cd "$LOCAL/walks" || exit 1
run_cmd timeout 60 "$Z" -v "$SCRIPTED" get -r loop
check "get -r: a directory that lists itself is walked once (by its PWD), exit 0" \
  bash -c "[ $RC -eq 0 ] && [ \$(grep -c '^> LIST' '$SUITE_TMP/err') -eq 1 ] && [ \"\$(find loop | sort | tr '\n' ' ')\" = 'loop loop/f.txt ' ] && grep -q 'walked already' '$SUITE_TMP/err'"
run_cmd timeout 60 "$Z" -v --max-dirs 20 "$SCRIPTED" get -r wide
lists=$(grep -c '^> LIST' "$SUITE_TMP/err")
OUT="LIST $lists"
check "get -r: a tree without end stops at --max-dirs (20 LIST), says so, exit 1" \
  bash -c "[ $RC -eq 1 ] && [ $lists -eq 20 ] && grep -q 'more than 20 directories' '$SUITE_TMP/err' && [ \$(find wide -type d | wc -l) -le 20 ]"
run_cmd timeout 60 "$Z" --max-dirs 20 "$SCRIPTED" ls -R wide
check "ls -R stops at the same bound" bash -c "[ $RC -eq 1 ] && [ \$(grep -c ':$' '$SUITE_TMP/out') -eq 20 ]"

# ---- mget names as listed --------------------------------------------------------------------
mkdir -p "$LOCAL/hard" && cd "$LOCAL/hard" || exit 1
run_cmd "$Z" "$SCRIPTED" mget 'names/*'
check "mget fetches ' leading-blank' as listed and reports the 300-character and CR names as left out, exit 5" \
  bash -c "[ $RC -eq 5 ] && [ -e ' leading-blank' ] && [ -e plain.txt ] && [ \$(ls -A | wc -l) -eq 2 ] && grep -q 'longer than 255 characters); left out' '$SUITE_TMP/err' && grep -qF 'cr\x0dname' '$SUITE_TMP/err' && grep -q '; 2 failed' '$SUITE_TMP/err'"
cd "$LOCAL" || exit 1

# ---- partial files, -c and --retry -------------------------------------------------------
mkdir -p "$LOCAL/partial" && cd "$LOCAL/partial" || exit 1
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(10000)))' >expected-cut.bin
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(20000)))' >expected-paced.bin
for program in "$Z" "wine $ZEXE"; do
  name=${program##*/}
  rm -f cut.bin .in.cut.bin
  # shellcheck disable=SC2086
  run_cmd $program "$SCRIPTED" get cut.bin
  check "$name: a server that dies mid-download: exit 9, the 5000 bytes kept as .in.cut.bin" \
    bash -c "[ $RC -eq 9 ] && [ ! -e cut.bin ] && cmp -s .in.cut.bin <(head -c 5000 expected-cut.bin) && grep -q \"kept as '.in.cut.bin'; -c resumes it\" '$SUITE_TMP/err'"
  # shellcheck disable=SC2086
  run_cmd $program -v -c "$SCRIPTED" get cut.bin
  check "$name: -c resumes the partial file (REST 5000) and gives it its name" \
    bash -c "[ $RC -eq 0 ] && cmp -s cut.bin expected-cut.bin && [ ! -e .in.cut.bin ] && grep -q '^> REST 5000' '$SUITE_TMP/err'"
  rm -f cut.bin
  # shellcheck disable=SC2086
  run_cmd $program -v --retry 2 --retry-delay 1 "$SCRIPTED" get cut.bin
  check "$name: --retry reconnects and resumes: one run, byte-exact" \
    bash -c "[ $RC -eq 0 ] && cmp -s cut.bin expected-cut.bin && [ ! -e .in.cut.bin ] && grep -q 'trying again in 1 s (1 of 2)' '$SUITE_TMP/err' && [ \$(grep -c '^> USER' '$SUITE_TMP/err') -eq 2 ] && grep -q '^> REST 5000' '$SUITE_TMP/err'"
done
rm -f paced.bin .in.paced.bin
"$Z" -q "$SCRIPTED" get paced.bin 2>"$SUITE_TMP/err" &
PACED=$!
for _ in $(seq 100); do [ -n "$(find . -name 'paced.bin.zebftp-*' -size +1k 2>/dev/null)" ] && break; sleep 0.05; done
kill -INT "$PACED"
wait "$PACED"
RC=$? OUT=$(ls -la) ERR=$(cat "$SUITE_TMP/err")
check "Ctrl-C (SIGINT) mid-download: exit 130, what arrived kept as .in.paced.bin, and said so" \
  bash -c "[ $RC -eq 130 ] && [ ! -e paced.bin ] && [ -s .in.paced.bin ] && cmp -s .in.paced.bin <(head -c \$(stat -c %s .in.paced.bin) expected-paced.bin) && grep -qF \"interrupted; what arrived is kept as '.in.paced.bin'; -c resumes it\" '$SUITE_TMP/err'"
run_cmd "$Z" -c "$SCRIPTED" get paced.bin
check "-c finishes it byte-exact" bash -c "[ $RC -eq 0 ] && cmp -s paced.bin expected-paced.bin && [ ! -e .in.paced.bin ]"

# A real server killed in the middle, then started again on its port.
SLOW_ROOT=$SUITE_TMP/slow
mkdir -p "$SLOW_ROOT"
head -c 700000 /dev/urandom >"$SLOW_ROOT/big.bin"
for n in 1 2 3; do head -c 600000 /dev/urandom >"$SLOW_ROOT/p$n.bin"; done
slow_start() {
  rm -f "$SUITE_TMP/slow.port"
  /usr/bin/python3 "$SUITE_ROOT/scripts/ftpd.py" --root "$SLOW_ROOT" --port "$1" --port-file "$SUITE_TMP/slow.port" \
    --lifetime 120 --rate 250000 &
  SLOW_PID=$!
  for _ in $(seq 100); do [ -s "$SUITE_TMP/slow.port" ] && break; sleep 0.05; done
  SLOW_PORT=$(cat "$SUITE_TMP/slow.port")
}
slow_start 0
SUITE_CLEANUP+=('kill $SLOW_PID 2>/dev/null')
SLOW_URL=ftp://zeb@127.0.0.1:$SLOW_PORT/
# Waits until a file that matches $1 has some bytes, then kills the server
# and starts it again after $2 seconds (none: not again).
kill_server_when() {
  for _ in $(seq 200); do [ -n "$(find "${3:-.}" -name "$1" -size +100k 2>/dev/null)" ] && break; sleep 0.05; done
  kill -KILL "$SLOW_PID"
  wait "$SLOW_PID" 2>/dev/null
  if [ -n "${2:-}" ]; then sleep "$2"; slow_start "$SLOW_PORT"; fi
}
rm -f big.bin .in.big.bin
"$Z" -q "$SLOW_URL" get big.bin 2>"$SUITE_TMP/err" &
GETTING=$!
kill_server_when 'big.bin.zebftp-*'
wait "$GETTING"
RC=$? OUT=$(ls -la) ERR=$(cat "$SUITE_TMP/err")
check "a killed server: exit 9, the partial file kept" bash -c "[ $RC -eq 9 ] && [ ! -e big.bin ] && [ -s .in.big.bin ]"
slow_start "$SLOW_PORT"
run_cmd "$Z" -q -c "$SLOW_URL" get big.bin
check "-c against the server started again finishes it byte-exact" \
  bash -c "[ $RC -eq 0 ] && cmp -s big.bin '$SLOW_ROOT/big.bin' && [ ! -e .in.big.bin ]"
rm -f big.bin
"$Z" -v --retry 5 --retry-delay 1 "$SLOW_URL" get big.bin 2>"$SUITE_TMP/err" &
GETTING=$!
kill_server_when 'big.bin.zebftp-*' 0.3
wait "$GETTING"
RC=$? OUT= ERR=$(grep -v '^[<>]' "$SUITE_TMP/err")
check "--retry: the server killed and started again, the download resumes (REST) byte-exact" \
  bash -c "[ $RC -eq 0 ] && cmp -s big.bin '$SLOW_ROOT/big.bin' && grep -q '^> REST [1-9]' '$SUITE_TMP/err' && grep -q 'trying again' '$SUITE_TMP/err'"
head -c 700000 /dev/urandom >upload.bin
"$Z" -v --retry 5 --retry-delay 1 "$SLOW_URL" put upload.bin 2>"$SUITE_TMP/err" &
PUTTING=$!
kill_server_when 'upload.bin' 0.3 "$SLOW_ROOT"
wait "$PUTTING"
RC=$? OUT= ERR=$(grep -v '^[<>]' "$SUITE_TMP/err")
check "--retry: an upload cut by a killed server goes on with SIZE and APPE, byte-exact" \
  bash -c "[ $RC -eq 0 ] && cmp -s upload.bin '$SLOW_ROOT/upload.bin' && grep -q '^> SIZE upload.bin' '$SUITE_TMP/err' && grep -q '^> APPE upload.bin' '$SUITE_TMP/err'"
rm -f p1.bin p2.bin p3.bin
"$Z" -P 3 --retry 5 --retry-delay 1 "$SLOW_URL" mget 'p?.bin' 2>"$SUITE_TMP/err" &
GETTING=$!
kill_server_when 'p?.bin.zebftp-*' 0.3
wait "$GETTING"
RC=$? OUT= ERR=$(cat "$SUITE_TMP/err")
check "--retry with -P 3: every file resumes on its own connection, byte-exact" \
  bash -c "[ $RC -eq 0 ] && cmp -s p1.bin '$SLOW_ROOT/p1.bin' && cmp -s p2.bin '$SLOW_ROOT/p2.bin' && cmp -s p3.bin '$SLOW_ROOT/p3.bin' && grep -q 'trying again' '$SUITE_TMP/err'"
# ---- mirrors: get -r and put -r a second time, --only-newer, --delete, --exclude, --dry-run
rm -rf "$LOCAL/mir" && mkdir -p "$LOCAL/mir/src/sub/deep" "$LOCAL/mir/outside" && cd "$LOCAL/mir" || exit 1
for n in 1 2 3 4; do head -c $((n * 3001)) /dev/urandom >"src/m$n.bin"; done
echo s >src/sub/s.txt && echo d >src/sub/deep/d.txt && echo junk >src/scratch.tmp && echo keep >src/sub/keep.log
run_cmd "$Z" -P 3 "$URL" put -r src mir --exclude '*.tmp' ';' get -r mir back
check "a mirror up and down, --exclude '*.tmp' leaves the scratch file out" \
  bash -c "[ $RC -eq 0 ] && [ ! -e '$SERVER_ROOT/mir/scratch.tmp' ] && diff -r -x scratch.tmp src back && [ ! -e back/scratch.tmp ]"
run_cmd "$Z" -v -P 3 "$URL" put -r src mir --exclude '*.tmp' ';' get -r mir back
check "the same mirror a second time moves nothing and succeeds" \
  bash -c "[ $RC -eq 0 ] && ! grep -q '^> STOR\|^> RETR' '$SUITE_TMP/err' && grep -q '^put -r: 0 files, .*; 7 up to date$' '$SUITE_TMP/err' && grep -q '^get -r: 0 files, .*; 7 up to date$' '$SUITE_TMP/err'"
run_cmd "$Z" "$URL" get -r mir back --dry-run --delete
check "--dry-run with nothing to do: the plan is empty" bash -c "[ $RC -eq 0 ] && [ ! -s '$SUITE_TMP/out' ] && grep -q 'dry run: 0 files to get, 7 up to date, 0 to remove' '$SUITE_TMP/err'"

# The server's copy changes: same size, newer; and a bigger one.
head -c 3001 /dev/urandom >"$SERVER_ROOT/mir/m1.bin" && touch -d '+1 hour' "$SERVER_ROOT/mir/m1.bin"
head -c 9000 /dev/urandom >"$SERVER_ROOT/mir/m2.bin" && touch -d '+1 hour' "$SERVER_ROOT/mir/m2.bin"
# A local file newer than the server's, of another size: --only-newer leaves it.
echo "mine, newer" >back/m3.bin
cp back/m1.bin m1.before
run_cmd "$Z" "$URL" get -r mir back
check "a changed remote file is not replaced without --only-newer or -f (exit 5)" \
  bash -c "[ $RC -eq 5 ] && cmp -s back/m1.bin m1.before && grep -q \"back/m1.bin' differs from the remote one; --only-newer replaces it\" '$SUITE_TMP/err'"
run_cmd "$Z" "$URL" get -r mir back --only-newer --dry-run
check "--dry-run: the two newer files, nothing changed" \
  bash -c "[ $RC -eq 0 ] && [ \"\$(sort '$SUITE_TMP/out' | tr '\n' '|')\" = 'get mir/m1.bin -> back/m1.bin (newer)|get mir/m2.bin -> back/m2.bin (newer)|' ] && cmp -s back/m1.bin m1.before"
run_cmd "$Z" "$URL" get -r mir back --only-newer
check "--only-newer: the newer remote files replace the local ones, the newer local one stays" \
  bash -c "[ $RC -eq 0 ] && cmp -s back/m1.bin '$SERVER_ROOT/mir/m1.bin' && cmp -s back/m2.bin '$SERVER_ROOT/mir/m2.bin' && [ \"\$(cat back/m3.bin)\" = 'mine, newer' ] && grep -q '^get -r: 2 files, ' '$SUITE_TMP/err'"
run_cmd "$Z" -v "$URL" get -r mir back --only-newer
check "--only-newer a second time: nothing moves" bash -c "[ $RC -eq 0 ] && ! grep -q '^> RETR' '$SUITE_TMP/err'"

# --delete never leaves the tree: a link in it to a directory outside goes
# as a link, what it points to stays.
echo precious >outside/precious.txt
ln -s ../outside back/link-out
echo old >back/gone.txt && mkdir -p back/gone-dir/inner && echo old >back/gone-dir/inner/x.txt
echo "left alone" >back/local.tmp
run_cmd "$Z" "$URL" get -r mir back --only-newer --delete --exclude '*.tmp' --dry-run
check "--dry-run --delete: the removals are printed, nothing is removed" \
  bash -c "[ $RC -eq 0 ] && grep -qx 'rm back/gone.txt' '$SUITE_TMP/out' && grep -qx 'rm -r back/gone-dir' '$SUITE_TMP/out' && [ -e back/gone.txt ] && [ -e back/gone-dir/inner/x.txt ] && [ -L back/link-out ]"
run_cmd "$Z" "$URL" get -r mir back --only-newer --delete --exclude '*.tmp'
check "get -r --delete: the local extras go, links as links, nothing outside the tree, excluded names stay" \
  bash -c "[ $RC -eq 0 ] && [ ! -e back/gone.txt ] && [ ! -e back/gone-dir ] && [ ! -L back/link-out ] && [ \"\$(cat outside/precious.txt)\" = precious ] && [ -e back/local.tmp ] && [ -e back/m3.bin ] && grep -q '; 3 removed$' '$SUITE_TMP/err'"
mkdir -p "$SERVER_ROOT/mir-outside" && echo stays >"$SERVER_ROOT/mir-outside/keep.txt"
echo extra >"$SERVER_ROOT/mir/extra.txt" && mkdir -p "$SERVER_ROOT/mir/extra-dir/in" && echo x >"$SERVER_ROOT/mir/extra-dir/in/x.txt"
echo "server temp" >"$SERVER_ROOT/mir/server.tmp"
rm src/m4.bin
run_cmd "$Z" "$URL" put -r src mir --delete --exclude '*.tmp'
check "put -r --delete: the server's extras go (files and trees), nothing beside the tree, excluded names stay" \
  bash -c "[ $RC -eq 0 ] && [ ! -e '$SERVER_ROOT/mir/extra.txt' ] && [ ! -e '$SERVER_ROOT/mir/extra-dir' ] && [ ! -e '$SERVER_ROOT/mir/m4.bin' ] && [ -e '$SERVER_ROOT/mir/server.tmp' ] && [ -e '$SERVER_ROOT/mir-outside/keep.txt' ] && [ -e '$SERVER_ROOT/mir/sub/keep.log' ]"
run_cmd "$Z" "$URL" put -r src mir --exclude 'sub/*.log' --delete --exclude '*.tmp'
check "--exclude with a / matches the path in the tree: sub/keep.log is neither sent nor removed" \
  bash -c "[ $RC -eq 0 ] && [ -e '$SERVER_ROOT/mir/sub/keep.log' ] && grep -q '^put -r: 0 files, ' '$SUITE_TMP/err'"
cd "$LOCAL" || exit 1

# ---- IPv6: the second instances of the real servers on ::1 ------------------------
for name in ${ZEB_SERVERS:-}; do
  upper=$(echo "$name" | tr '[:lower:]' '[:upper:]')
  port_var=ZEB_${upper}_PORT6 user_var=ZEB_${upper}_USER pass_var=ZEB_${upper}_PASS
  [ -n "${!port_var:-}" ] || continue
  for mode in -p -A; do
    dir=zebftp-suite6-$$-$name${mode}
    rm -f "back6-$name.bin"
    run_cmd env ZEB_PASSWORD="${!pass_var}" "$Z" "$mode" "ftp://${!user_var}@[::1]:${!port_var}/" \
      mkdir "$dir" ';' put data.bin "$dir/d.bin" ';' get "$dir/d.bin" "back6-$name.bin" ';' \
      rm "$dir/d.bin" ';' rmdir "$dir"
    check "$name on [::1] $mode (EPSV/EPRT): mkdir, put, get, rm, rmdir" \
      bash -c "[ $RC -eq 0 ] && cmp -s data.bin 'back6-$name.bin'"
  done
done

# ---- the real servers of the test run, in both modes ----------------------------
for name in ${ZEB_SERVERS:-}; do
  upper=$(echo "$name" | tr '[:lower:]' '[:upper:]')
  port_var=ZEB_${upper}_PORT user_var=ZEB_${upper}_USER pass_var=ZEB_${upper}_PASS
  [ -n "${!port_var:-}" ] || continue
  for mode in -p -A; do
    dir=zebftp-suite-$$-$name${mode}
    rm -f "back-$name.bin"
    run_cmd env ZEB_PASSWORD="${!pass_var}" "$Z" "$mode" "ftp://${!user_var}@127.0.0.1:${!port_var}/" \
      mkdir "$dir" ';' put data.bin "$dir/d.bin" ';' ls "$dir" ';' get "$dir/d.bin" "back-$name.bin" ';' \
      rm "$dir/d.bin" ';' rmdir "$dir"
    check "$name $mode: mkdir, put, ls, get, rm, rmdir" \
      bash -c "[ $RC -eq 0 ] && cmp -s data.bin 'back-$name.bin' && grep -qE '(^|/)d.bin$' '$SUITE_TMP/out'"
    # pyftpdlib loses data connections of active-mode sessions side by side.
    [ "$name" = pyftpdlib ] && [ "$mode" = -A ] && continue
    rm -rf "tree-$name"
    run_cmd env ZEB_PASSWORD="${!pass_var}" "$Z" "$mode" -P 4 "ftp://${!user_var}@127.0.0.1:${!port_var}/" \
      put -r tree "$dir" ';' get -r "$dir" "tree-$name"
    check "$name $mode: a tree up and down on 4 connections, byte-exact" bash -c "[ $RC -eq 0 ] && diff -r tree 'tree-$name'"
    run_cmd env ZEB_PASSWORD="${!pass_var}" "$Z" "$mode" -v -P 4 "ftp://${!user_var}@127.0.0.1:${!port_var}/" \
      put -r tree "$dir" ';' get -r "$dir" "tree-$name"
    check "$name $mode: the same tree up and down again moves nothing and succeeds" \
      bash -c "[ $RC -eq 0 ] && ! grep -q '^> STOR\|^> RETR' '$SUITE_TMP/err' && grep -q '^put -r: 0 files, .*; 9 up to date$' '$SUITE_TMP/err' && grep -q '^get -r: 0 files, .*; 9 up to date$' '$SUITE_TMP/err'"
  done
done

# vsftpd lists a directory it does not have as an empty one: --delete must
# not take that for a tree that is empty now.
if [ -n "${ZEB_VSFTPD_PORT:-}" ]; then
  rm -rf keep-tree && cp -r tree keep-tree
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPD_PASS" "$Z" "ftp://$ZEB_VSFTPD_USER@127.0.0.1:$ZEB_VSFTPD_PORT/" \
    get -r no-such-tree-$$ keep-tree --delete
  check "vsftpd: get -r of a missing directory with --delete fails (exit 7) and removes nothing" \
    bash -c "[ $RC -eq 7 ] && diff -r tree keep-tree"
fi

# A server of the suite's own (scripts/ftpd.py) on a free port, with the
# options given: its pid in OWN_PID, its URL in OWN_URL; it ends by itself
# after a minute, or with the suite.
own_ftpd() {  # NAME ROOT OPTION...
  local name=$1 root=$2
  shift 2
  rm -f "$SUITE_TMP/$name.port"
  /usr/bin/python3 "$SUITE_ROOT/scripts/ftpd.py" --root "$root" --port-file "$SUITE_TMP/$name.port" --lifetime 60 "$@" &
  OWN_PID=$!
  SUITE_CLEANUP+=("kill $OWN_PID 2>/dev/null")
  for _ in $(seq 100); do [ -s "$SUITE_TMP/$name.port" ] && break; sleep 0.05; done
  OWN_URL="ftp://zeb@127.0.0.1:$(cat "$SUITE_TMP/$name.port")/"
}

# Files 2 to 8 (PREFIX2.dat ... PREFIX8.dat) of DIR made anew: the same size
# as before, 20 minutes newer.
seven_changed() {  # DIR PREFIX
  for n in 2 3 4 5 6 7 8; do
    head -c 3000 /dev/urandom >"$1/$2$n.dat" && touch -d '+20 minutes' "$1/$2$n.dat"
  done
}

# A server that takes two sessions at once: -P 4's extra logins go out
# together; the one it refuses ends the run of channels, the other that got
# in works, and every file arrives.
LIMIT_ROOT=$SUITE_TMP/limited
mkdir -p "$LIMIT_ROOT/t" && for n in 1 2 3 4 5 6; do head -c $((n * 7001)) /dev/urandom >"$LIMIT_ROOT/t/f$n.bin"; done
own_ftpd limited "$LIMIT_ROOT" --max-sessions 2
LIMIT_PID=$OWN_PID
rm -rf limited-back
run_cmd "$Z" -P 4 "$OWN_URL" get -r t limited-back
check "-P 4 against a server of two sessions: two connections work, every file arrives, exit 0" \
  bash -c "[ $RC -eq 0 ] && diff -r '$LIMIT_ROOT/t' limited-back && grep -q '^zebftp: working on 2 connections: the server took no more$' '$SUITE_TMP/err' && grep -q '^get -r: 6 files, .* on 2 connections$' '$SUITE_TMP/err'"
kill "$LIMIT_PID" 2>/dev/null

# A server without MLSD whose extra sessions break at their first MDTM: the
# questions they lose go again on the first connection, so every file that
# changed on the server (same size, newer) is still found, none is taken for
# up to date by its size alone.
BREAK_ROOT=$SUITE_TMP/breaking
mkdir -p "$BREAK_ROOT/t" && for n in 1 2 3 4 5 6 7 8; do head -c 3000 /dev/urandom >"$BREAK_ROOT/t/f$n.dat"; done
own_ftpd breaking "$BREAK_ROOT" --no-mlsd --drop-on-mdtm
BREAK_PID=$OWN_PID
break_url=$OWN_URL
rm -rf breaking-back
run_cmd "$Z" "$break_url" get -r t breaking-back
seven_changed "$BREAK_ROOT/t" f
run_cmd "$Z" -P 3 "$break_url" get -r t breaking-back
check "-P 3, extra sessions that break at MDTM: all 7 files changed on the server are found changed (exit 5)" \
  bash -c "[ $RC -eq 5 ] && [ \$(grep -c 'differs from the remote one' '$SUITE_TMP/err') -eq 7 ] && grep -q '; 1 up to date; 7 failed$' '$SUITE_TMP/err'"
# put -r logs its extra connections in from the start, and its MDTM
# questions go out in one pipelined batch per connection: the batches of
# the connections that break come back unanswered and go again on the
# first, so every local file that changed (same size, newer) is sent.
rm -rf breaking-up && mkdir breaking-up && for n in 1 2 3 4 5 6 7 8; do head -c 3000 /dev/urandom >"breaking-up/u$n.dat"; done
run_cmd "$Z" "$break_url" put -r breaking-up tu
seven_changed breaking-up u
run_cmd "$Z" -P 3 "$break_url" put -r breaking-up tu
check "-P 3 put -r, extra sessions that break at MDTM: all 7 changed local files are sent, byte-exact" \
  bash -c "[ $RC -eq 0 ] && grep -q '^put -r: 7 files, .*; 1 up to date$' '$SUITE_TMP/err' && diff -r breaking-up '$BREAK_ROOT/tu'"
kill "$BREAK_PID" 2>/dev/null

# The first connection breaks under its batch of MDTMs (the server drops the
# session that listed at its second MDTM, the first being the one that learns
# the listing's zone): its questions go to the other connections, and no
# changed file is taken for up to date by its size alone.
FIRST_ROOT=$SUITE_TMP/first-breaking
mkdir -p "$FIRST_ROOT/t" && for n in 1 2 3 4 5 6 7 8; do head -c 3000 /dev/urandom >"$FIRST_ROOT/t/f$n.dat"; done
# The local copy as a first get -r leaves it (the server's times), made
# without a session: the server drops the first one that lists.
rm -rf first-back && mkdir first-back && cp -p "$FIRST_ROOT/t/"* first-back/
own_ftpd first "$FIRST_ROOT" --drop-first-at-mdtm 2
FIRST_PID=$OWN_PID
seven_changed "$FIRST_ROOT/t" f
run_cmd "$Z" -P 3 "$OWN_URL" get -r t first-back
check "-P 3, the first session breaking under its MDTMs: all 7 files changed on the server are found changed (exit 5)" \
  bash -c "[ $RC -eq 5 ] && [ \$(grep -c 'differs from the remote one' '$SUITE_TMP/err') -eq 7 ] && grep -q '; 1 up to date; 7 failed$' '$SUITE_TMP/err'"
kill "$FIRST_PID" 2>/dev/null

# vsftpd has no MLSD: a mirror decides by the times of its LIST lines (to the
# minute, in the zone MDTM shows it to be in) and asks MDTM only where that
# cannot decide: a local time within the listed minute (and an hour either
# way, for summer time), or to learn the zone. One row per file: its name,
# its local time ("server" = the same as the uploaded file's), whether the
# second put -r sends MDTM for it (yes, no, or "any" for the one the zone may
# be learnt from), whether it is sent again.
if [ -n "${ZEB_VSFTPD_PORT:-}" ] && [ -n "${ZEB_VSFTPD_ROOT:-}" ]; then
  vs_url="ftp://$ZEB_VSFTPD_USER@127.0.0.1:$ZEB_VSFTPD_PORT/"
  vs_dir=listed-times-$$
  rm -rf listed && mkdir listed
  rows=("old1.dat|-2 days|any|no" "old2.dat|-2 days|any|no" "old3.dat|-3 days|any|no"
        "same.dat|server|yes|no" "newer.dat|+3 hours|no|yes")
  for row in "${rows[@]}"; do IFS='|' read -r name _ _ _ <<<"$row"; head -c 5000 /dev/urandom >"listed/$name"; done
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPD_PASS" "$Z" "$vs_url" put -r listed "$vs_dir"
  for row in "${rows[@]}"; do
    IFS='|' read -r name when _ _ <<<"$row"
    if [ "$when" = server ]; then touch -r "$ZEB_VSFTPD_ROOT/$vs_dir/$name" "listed/$name"; else touch -d "$when" "listed/$name"; fi
  done
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPD_PASS" "$Z" -v "$vs_url" put -r listed "$vs_dir"
  check "vsftpd: put -r by the LIST times: 4 up to date, 1 sent, exit 0" \
    bash -c "[ $RC -eq 0 ] && grep -q '^put -r: 1 file, .*; 4 up to date$' '$SUITE_TMP/err'"
  asked=$(grep -c '^> MDTM ' "$SUITE_TMP/err")
  check "vsftpd: at most one MDTM beyond the files the listing cannot decide ($asked sent)" [ "$asked" -le 2 ]
  for row in "${rows[@]}"; do
    IFS='|' read -r name when mdtm sent <<<"$row"
    got_mdtm=no got_sent=no
    grep -qx "> MDTM $vs_dir/$name" "$SUITE_TMP/err" && got_mdtm=yes
    grep -qx "> STOR $vs_dir/$name" "$SUITE_TMP/err" && got_sent=yes
    [ "$mdtm" = any ] && mdtm=$got_mdtm
    [ "$when" = server ] && when="the server's own time"
    check "vsftpd: a local file of $when against its LIST line: MDTM $mdtm, sent $sent" \
      [ "$got_mdtm/$got_sent" = "$mdtm/$sent" ]
  done
  check "vsftpd: the newer local file replaced the server's" cmp -s listed/newer.dat "$ZEB_VSFTPD_ROOT/$vs_dir/newer.dat"
  # Down: a local copy three hours older than the server's, same size, is
  # newer by the listing; --only-newer fetches it and keeps MDTM's exact time.
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPD_PASS" "$Z" "$vs_url" get -r "$vs_dir" listed-back
  cp "$ZEB_VSFTPD_ROOT/$vs_dir/old1.dat" listed-back/old1.dat && touch -d '-3 hours' listed-back/old1.dat
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPD_PASS" "$Z" "$vs_url" get -r "$vs_dir" listed-back --only-newer
  check "vsftpd: get -r --only-newer fetches the file the listing shows newer, with the server's exact time" \
    bash -c "[ $RC -eq 0 ] && grep -q '^get -r: 1 file, .*; 4 up to date$' '$SUITE_TMP/err' && [ \"\$(stat -c %Y listed-back/old1.dat)\" = \"\$(stat -c %Y '$ZEB_VSFTPD_ROOT/$vs_dir/old1.dat')\" ]"
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPD_PASS" "$Z" -v "$vs_url" get -r "$vs_dir" listed-back
  check "vsftpd: get -r a second time moves nothing; each local time within its listed minute is asked by MDTM" \
    bash -c "[ $RC -eq 0 ] && ! grep -q '^> RETR' '$SUITE_TMP/err' && [ \$(grep -c '^> MDTM ' '$SUITE_TMP/err') -eq 5 ]"
  # With -P the MDTMs go out over every connection at once: each answer must
  # still decide its own file. Two files of the same size change on the
  # server between the runs; only they come again, with the server's times.
  spread_dir=spread-times-$$
  rm -rf spread spread-back && mkdir spread
  for n in 1 2 3 4 5 6 7 8 9; do head -c 4000 /dev/urandom >"spread/f$n.dat"; done
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPD_PASS" "$Z" -P 3 "$vs_url" put -r spread "$spread_dir" ';' \
    get -r "$spread_dir" spread-back
  for n in 2 7; do
    head -c 4000 /dev/urandom >"$ZEB_VSFTPD_ROOT/$spread_dir/f$n.dat"
    touch -d '+20 minutes' "$ZEB_VSFTPD_ROOT/$spread_dir/f$n.dat"
  done
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPD_PASS" "$Z" -P 3 "$vs_url" get -r "$spread_dir" spread-back
  check "vsftpd -P 3: the two files changed on the server are found changed (exit 5), the others up to date" \
    bash -c "[ $RC -eq 5 ] && [ \$(grep -c 'differs from the remote one' '$SUITE_TMP/err') -eq 2 ] && grep -q \"spread-back/f2.dat' differs\" '$SUITE_TMP/err' && grep -q \"spread-back/f7.dat' differs\" '$SUITE_TMP/err' && grep -q '; 7 up to date; 2 failed$' '$SUITE_TMP/err'"
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPD_PASS" "$Z" -P 3 "$vs_url" get -r "$spread_dir" spread-back --only-newer
  check "vsftpd -P 3 --only-newer: just the two changed files come again, byte-exact, with the server's times" \
    bash -c "[ $RC -eq 0 ] && grep -q '^get -r: 2 files, .*; 7 up to date$' '$SUITE_TMP/err' && diff -r '$ZEB_VSFTPD_ROOT/$spread_dir' spread-back && [ \"\$(stat -c %Y spread-back/f2.dat spread-back/f7.dat)\" = \"\$(stat -c %Y '$ZEB_VSFTPD_ROOT/$spread_dir/f2.dat' '$ZEB_VSFTPD_ROOT/$spread_dir/f7.dat')\" ]"
fi

# ---- TLS: the TLS servers of the test run and their test CA ---------------------
if [ -n "${ZEB_VSFTPDTLS_PORT:-}" ] && [ -n "${ZEB_VSFTPDTLSNR_PORT:-}" ] && [ -n "${ZEB_VSFTPDIMPLICIT_PORT:-}" ] && [ -n "${ZEB_TLS_CA:-}" ]; then
  # vsftpdtls requires the data connections to resume the control session.
  tls_url="ftp://${ZEB_VSFTPDTLS_USER}@127.0.0.1:${ZEB_VSFTPDTLS_PORT}/"
  ftps_url="ftps://${ZEB_VSFTPDIMPLICIT_USER}@127.0.0.1:${ZEB_VSFTPDIMPLICIT_PORT}/"
  dir=zebftp-tls-$$
  rm -f back-tls.bin
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPDTLS_PASS" "$Z" -v --ssl-reqd --cacert "$ZEB_TLS_CA" "$tls_url" \
    mkdir "$dir" ';' put data.bin "$dir/d.bin" ';' ls "$dir" ';' get "$dir/d.bin" back-tls.bin
  check "--ssl-reqd --cacert: AUTH TLS before USER, PROT P, then put, ls and get byte-exact" \
    bash -c "[ $RC -eq 0 ] && cmp -s data.bin back-tls.bin && grep -qE '(^|/)d.bin$' '$SUITE_TMP/out' && grep -n '^> AUTH TLS\|^> USER' '$SUITE_TMP/err' | head -1 | grep -q 'AUTH TLS' && grep -q '^> PROT P' '$SUITE_TMP/err'"
  rm -f back-tls.bin
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPDIMPLICIT_PASS" "$Z" -A --cacert "$ZEB_TLS_CA" "$ftps_url" \
    put data.bin "$dir-i.bin" ';' get "$dir-i.bin" back-tls.bin ';' rm "$dir-i.bin"
  check "ftps://: implicit TLS, active mode, put and get byte-exact" \
    bash -c "[ $RC -eq 0 ] && cmp -s data.bin back-tls.bin && [ ! -e '$ZEB_VSFTPDIMPLICIT_ROOT/$dir-i.bin' ]"
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPDTLS_PASS" "$Z" -k --ssl-reqd "$tls_url" rm "$dir/d.bin" ';' rmdir "$dir" ';' pwd
  check "-k logs on without checking the certificate" bash -c "[ $RC -eq 0 ] && grep -qx '/' '$SUITE_TMP/out'"
  run_cmd "$Z" -v --ssl-reqd "$URL" ls
  check "--ssl-reqd against a server without TLS: exit 11, no USER or PASS sent" \
    bash -c "[ $RC -eq 11 ] && grep -qF 'refused AUTH TLS' '$SUITE_TMP/err' && grep -q '^> AUTH TLS' '$SUITE_TMP/err' && ! grep -q '^> USER\|^> PASS' '$SUITE_TMP/err'"
  run_cmd "$Z" -v --ssl "$URL" ls
  check "--ssl against a server without TLS goes on in the clear" \
    bash -c "[ $RC -eq 0 ] && grep -q '^> AUTH TLS' '$SUITE_TMP/err' && grep -qx 'lines.txt' '$SUITE_TMP/out'"
  tls_failures=(
    # name | expected exit code | text on standard error | options and URL
    "no --cacert: the test CA is unknown|12|unknown issuer|--ssl-reqd $tls_url"
    "an expired certificate|12|expired|--cacert $ZEB_TLS_CA ftps://127.0.0.1:${ZEB_TLS_BAD_EXPIRED_PORT:-1}/"
    "a certificate for another name|12|another host name|--cacert $ZEB_TLS_CA ftps://127.0.0.1:${ZEB_TLS_BAD_OTHERNAME_PORT:-1}/"
    "a certificate from an unknown CA|12|unknown issuer|--cacert $ZEB_TLS_CA ftps://127.0.0.1:${ZEB_TLS_BAD_UNKNOWN_PORT:-1}/"
    "a --cacert file that does not exist|5|CA file|--ssl-reqd --cacert $SUITE_TMP/no-such-ca.pem $tls_url"
    "implicit TLS against a plain server|11|handshake|-t 5 ftps://zeb@127.0.0.1:$FTPD_PORT/"
  )
  for row in "${tls_failures[@]}"; do
    IFS='|' read -r name code text command <<<"$row"
    # shellcheck disable=SC2086
    run_cmd env ZEB_PASSWORD="$ZEB_VSFTPDTLS_PASS" "$Z" $command ls </dev/null
    check "TLS: $name: exit $code and '$text'" bash -c "[ $RC -eq $code ] && grep -qF -- '$text' '$SUITE_TMP/err'"
  done
  rm -f back-tls.bin
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPDTLSNR_PASS" wine "$ZEXE" --ssl-reqd --cacert "$(winepath -w "$ZEB_TLS_CA" 2>/dev/null)" \
    "ftp://${ZEB_VSFTPDTLSNR_USER}@127.0.0.1:${ZEB_VSFTPDTLSNR_PORT}/" put data.bin "$dir-w.bin" ';' get "$dir-w.bin" back-tls.bin ';' rm "$dir-w.bin"
  check "zebftp.exe: --ssl-reqd --cacert under Wine (Schannel), put and get byte-exact" \
    bash -c "[ $RC -eq 0 ] && cmp -s data.bin back-tls.bin"
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPDTLS_PASS" wine "$ZEXE" --ssl-reqd --cacert "$(winepath -w "$ZEB_TLS_CA" 2>/dev/null)" \
    "$tls_url" ls
  check "zebftp.exe against a server requiring TLS session reuse: the 522, its cause and the way out" \
    bash -c "[ $RC -eq 4 ] && grep -q '522' '$SUITE_TMP/err' && grep -q 'Schannel under Wine cannot resume' '$SUITE_TMP/err' && grep -q 'require_ssl_reuse=NO' '$SUITE_TMP/err' && grep -q 'docs/interop.md' '$SUITE_TMP/err'"
elif [ "${ZEB_REQUIRE_SERVERS:-0}" = 1 ]; then
  RC=1 OUT= ERR="ZEB_VSFTPDTLS_PORT, ZEB_VSFTPDIMPLICIT_PORT or ZEB_TLS_CA unset"
  check "the TLS servers of the test run are there" false
fi

# ---- the Win32 build under Wine ---------------------------------------------
run_cmd wine "$ZEXE" "$URL" mkdir w ';' put data.bin w/data.bin ';' get w/data.bin wcopy.bin ';' rm w/data.bin ';' rmdir w
check "zebftp.exe: a round trip under Wine" bash -c "[ $RC -eq 0 ] && cmp -s data.bin wcopy.bin && [ ! -e '$SERVER_ROOT/w' ]"
rm -rf wine-down
run_cmd wine "$ZEXE" -P 3 "$URL" put -r tree wine-up ';' get -r wine-up wine-down
check "zebftp.exe: put -r and get -r on 3 connections, byte-exact" \
  bash -c "[ $RC -eq 0 ] && diff -r tree '$SERVER_ROOT/wine-up' && diff -r tree wine-down"
run_cmd wine "$ZEXE" -P 3 "$URL" put -r tree wine-up ';' get -r wine-up wine-down
check "zebftp.exe: the same mirror again moves nothing and succeeds" \
  bash -c "[ $RC -eq 0 ] && grep -q '^put -r: 0 files, .*; 9 up to date' '$SUITE_TMP/err' && grep -q '^get -r: 0 files, .*; 9 up to date' '$SUITE_TMP/err'"
# vsftpd has no MLSD: the MDTMs of zebftp.exe's mirror go out over its -P
# connections too, and each answer decides its own file.
if [ -n "${spread_dir:-}" ]; then
  head -c 4000 /dev/urandom >"$ZEB_VSFTPD_ROOT/$spread_dir/f5.dat"
  touch -d '+40 minutes' "$ZEB_VSFTPD_ROOT/$spread_dir/f5.dat"
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPD_PASS" wine "$ZEXE" -P 3 "$vs_url" get -r "$spread_dir" spread-back --only-newer
  check "zebftp.exe -P 3 against vsftpd: just the file changed on the server comes again, byte-exact" \
    bash -c "[ $RC -eq 0 ] && grep -q '^get -r: 1 file, .*; 8 up to date' '$SUITE_TMP/err' && diff -r '$ZEB_VSFTPD_ROOT/$spread_dir' spread-back"
fi
run_cmd env ZEB_PASSWORD=wrong wine "$ZEXE" "$URL" ls
check "zebftp.exe: a wrong password gives exit 3 with the server's reply" \
  bash -c "[ $RC -eq 3 ] && grep -qF 'FTP server returned error. 530' '$SUITE_TMP/err'"

suite_end
