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

run_cmd "$Z" -a "$URL" get lines.txt ascii.txt
check "-a transfers in ASCII (the server sends CR LF line ends)" \
  [ "$RC" -eq 0 -a "$(od -An -c ascii.txt | tr -d ' \n')" = 'one\r\ntwo\r\n' ]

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
  "missing remote file|4|FTP server returned error. 550|$Z $URL get no-such-file"
  "server refuses a write (anonymous)|4|550|env -u ZEB_PASSWORD $Z ftp://127.0.0.1:$FTPD_PORT/ put data.bin"
  "unwritable local directory|5|cannot write into the local directory|$Z $URL get lines.txt /proc/lines.txt"
  "missing local file|5|no such local file|$Z $URL put no-such-local-file"
  "refused connection|3|Connection refused by remote host. (code -10061)|$Z ftp://zeb@127.0.0.1:$REFUSED_PORT/ ls"
  "unknown command|2|unknown command|$Z $URL fetch x"
  "missing argument|2|get: wrong number of arguments|$Z $URL get"
  "empty command between separators|2|empty command|$Z $URL pwd ; ; pwd"
  "not an ftp URL|2|must begin with ftp://|$Z http://127.0.0.1/ ls"
  "unknown option|2|unknown option|$Z --frobnicate $URL ls"
  "no password and no terminal|2|no password|env -u ZEB_PASSWORD $Z $URL ls"
  "first failure stops the run|4|cd no-such-dir|$Z $URL cd no-such-dir ; mkdir never-made"
)
for row in "${failures[@]}"; do
  IFS='|' read -r name code text command <<<"$row"
  # shellcheck disable=SC2086
  run_cmd $command </dev/null
  check "$name: exit $code and '$text'" bash -c "[ $RC -eq $code ] && grep -qF -- '$text' '$SUITE_TMP/err'"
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

# ---- -v and --log ----------------------------------------------------------
run_cmd "$Z" -v --log "$SUITE_TMP/session.log" "$URL" get big.bin v.bin
check "-v shows commands and replies, the password never" \
  bash -c "grep -q '^> RETR big.bin' '$SUITE_TMP/err' && grep -q '^< 226' '$SUITE_TMP/err' && grep -qx '> PASS' '$SUITE_TMP/err' && ! grep -qF '$ZEB_FTPD_PASSWORD' '$SUITE_TMP/err'"
check "--log writes the library's debug log without the password" \
  bash -c "grep -q '^\*\*\* zebGetFile' '$SUITE_TMP/session.log' && ! grep -qF '$ZEB_FTPD_PASSWORD' '$SUITE_TMP/session.log'"

# ---- --help and the man page ---------------------------------------------------
run_cmd "$Z" --help
missing=
for word in ls get put cd pwd mkdir rmdir rm quote --passive --active --ascii --binary --continue \
  --timeout --connect-timeout --log --verbose --quiet --version --ssl --ssl-reqd --cacert --insecure ZEB_PASSWORD; do
  grep -qw -- "$word" "$SUITE_TMP/out" || missing+=" help:$word"
  grep -q -- "$(printf '%s' "$word" | sed 's/-/\\\\-/g')" "$SUITE_ROOT/tools/zebftp/zebftp.1" || missing+=" man:$word"
done
OUT=$missing
check "--help and the man page name every command, option and ZEB_PASSWORD" [ "$RC" -eq 0 -a -z "$missing" ]
run_cmd man -l "$SUITE_ROOT/tools/zebftp/zebftp.1"
check "the man page renders without warnings" bash -c "[ $RC -eq 0 ] && [ ! -s '$SUITE_TMP/err' ] && grep -q 'EXIT STATUS' '$SUITE_TMP/out'"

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
  done
done

# ---- FTPS: the TLS servers of the test run -----------------------------------
if [ -n "${ZEB_VSFTPDTLSNR_PORT:-}" ] && [ -n "${ZEB_TLS_CA:-}" ]; then
  tls_url="ftp://${ZEB_VSFTPDTLSNR_USER}@127.0.0.1:${ZEB_VSFTPDTLSNR_PORT}/"
  ftps_url="ftps://${ZEB_VSFTPDIMPLICIT_USER}@127.0.0.1:${ZEB_VSFTPDIMPLICIT_PORT}/"
  dir=zebftp-tls-$$
  rm -f back-tls.bin
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPDTLSNR_PASS" "$Z" -v --ssl-reqd --cacert "$ZEB_TLS_CA" "$tls_url" \
    mkdir "$dir" ';' put data.bin "$dir/d.bin" ';' ls "$dir" ';' get "$dir/d.bin" back-tls.bin
  check "--ssl-reqd --cacert: AUTH TLS, then put, ls and get over TLS" \
    bash -c "[ $RC -eq 0 ] && cmp -s data.bin back-tls.bin && grep -q '^> AUTH TLS' '$SUITE_TMP/err' && grep -q '^> PROT P' '$SUITE_TMP/err'"
  rm -f back-tls.bin
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPDIMPLICIT_PASS" "$Z" --cacert "$ZEB_TLS_CA" "$ftps_url" \
    get "$dir/d.bin" back-tls.bin ';' rm "$dir/d.bin" ';' rmdir "$dir"
  check "ftps:// speaks implicit TLS" bash -c "[ $RC -eq 0 ] && cmp -s data.bin back-tls.bin"
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPDTLSNR_PASS" "$Z" --ssl-reqd "$tls_url" ls
  check "--ssl-reqd without the test CA: exit 3, the certificate's issuer is unknown" \
    bash -c "[ $RC -eq 3 ] && grep -qF 'unknown issuer' '$SUITE_TMP/err'"
  run_cmd env ZEB_PASSWORD="$ZEB_VSFTPDTLSNR_PASS" "$Z" --ssl-reqd -k "$tls_url" pwd
  check "--insecure logs on without checking the certificate" bash -c "[ $RC -eq 0 ] && grep -qx '/' '$SUITE_TMP/out'"
  run_cmd "$Z" -v --ssl-reqd "$URL" ls
  check "--ssl-reqd against a server without TLS: exit 3, and no USER or PASS sent" \
    bash -c "[ $RC -eq 3 ] && grep -qF 'refused AUTH TLS' '$SUITE_TMP/err' && ! grep -q '^> USER\\|^> PASS' '$SUITE_TMP/err'"
fi

# ---- the Win32 build under Wine ---------------------------------------------
run_cmd wine "$ZEXE" "$URL" mkdir w ';' put data.bin w/data.bin ';' get w/data.bin wcopy.bin ';' rm w/data.bin ';' rmdir w
check "zebftp.exe: a round trip under Wine" bash -c "[ $RC -eq 0 ] && cmp -s data.bin wcopy.bin && [ ! -e '$SERVER_ROOT/w' ]"
run_cmd env ZEB_PASSWORD=wrong wine "$ZEXE" "$URL" ls
check "zebftp.exe: a wrong password gives exit 3 with the server's reply" \
  bash -c "[ $RC -eq 3 ] && grep -qF 'FTP server returned error. 530' '$SUITE_TMP/err'"

suite_end
