#!/usr/bin/env bash
# The API reference: it matches the header and the library's error texts, its
# two examples are the files in docs/examples, and those examples compile for
# both targets and work against a real FTP server.
source "$(dirname "$0")/lib/harness.sh"
source "$SUITE_ROOT/scripts/ftpd.sh"
export WINEDEBUG=-all
INC=$SUITE_ROOT/lib/include
LIBDIR=$SUITE_ROOT/build/posix/lib
WINLIB=$SUITE_ROOT/build/win32/lib
FLAGS=(-std=c11 -Wall -Wextra -Wshadow -Wformat=2 -Werror -I"$INC")
B=$SUITE_TMP/bin
mkdir -p "$B"

# ---- the document against the header and the library --------------------
run_cmd cc "${FLAGS[@]}" "$SUITE_ROOT/tests/suites/lib/errortexts.c" -o "$B/errortexts" -L"$LIBDIR" -lzeb32 -Wl,-rpath,"$LIBDIR"
codes=$(grep -oE '^\| -[0-9]+ \|' "$SUITE_ROOT/docs/api.md" | tr -d '| ')
# shellcheck disable=SC2086
"$B/errortexts" $codes >"$SUITE_TMP/texts"
run_cmd /usr/bin/python3 "$SUITE_ROOT/tests/suites/lib/doccheck.py" "$SUITE_ROOT" "$SUITE_TMP/texts"
cat "$SUITE_TMP/out"
check "docs/api.md matches zeb32.h, the library's error texts and docs/examples" [ "$RC" -eq 0 ]

check "docs/api.md says plainly that the defaults are ASCII and active mode" \
  bash -c "grep -q 'A new channel transfers in \*\*ASCII\*\* type and opens \*\*active\*\*' '$SUITE_ROOT/docs/api.md' && grep -q 'zebGetServerDir(c, buf, sizeof buf - 1)' '$SUITE_ROOT/docs/api.md'"

# ---- the examples compile for both targets ---------------------------------
for example in download channels ftps; do
  run_cmd cc "${FLAGS[@]}" "$SUITE_ROOT/docs/examples/$example.c" -o "$B/$example" -L"$LIBDIR" -lzeb32 -Wl,-rpath,"$LIBDIR"
  check "$example.c compiles for Linux without warnings" [ "$RC" -eq 0 ]
  run_cmd i686-w64-mingw32-gcc "${FLAGS[@]}" "$SUITE_ROOT/docs/examples/$example.c" -o "$B/$example.exe" "$WINLIB/ZEB32.lib"
  check "$example.c compiles for Win32 without warnings" [ "$RC" -eq 0 ]
done
cp "$WINLIB/ZEB32.DLL" "$B/"

# ---- and work ---------------------------------------------------------------
mkdir -p "$SUITE_TMP/root" "$SUITE_TMP/got"
ftpd_start "$SUITE_TMP/root" 300 || { echo "0 passed, 1 failed"; exit 1; }
SUITE_CLEANUP+=(ftpd_stop)
export ZEB_PASSWORD=$ZEB_FTPD_PASSWORD
for n in 1 2 3; do head -c $((n * 700000)) /dev/urandom >"$SUITE_TMP/root/file$n.bin"; done
REFUSED_PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# ---- the README's quick start runs as written --------------------------------
# Its C program and its two build-and-run lines, in a directory that looks
# like the top of the tree, so that the relative paths hold; the lines' host,
# port, user and password are this run's server's.
Q=$SUITE_TMP/quickstart
mkdir -p "$Q/build"
ln -s "$SUITE_ROOT/lib" "$Q/lib"
ln -s "$SUITE_ROOT/build/posix" "$Q/build/posix"
awk '/^## Using the library from C/ { inside = 1 } inside && /^```c$/ { code = 1; next }
     code && /^```$/ { exit } code { print }' "$SUITE_ROOT/README.md" >"$Q/app.c"
grep -E '^cc app.c -Ilib/include .*&& (LD_LIBRARY_PATH=[^ ]* )?./a.out [^ ]+ [0-9]+ [^ ]+ [^ ]+$' "$SUITE_ROOT/README.md" >"$Q/lines"
count=0
while IFS= read -r line; do
  count=$((count + 1))
  run_cmd bash -c "cd '$Q' && rm -f a.out && ${line% ./a.out *} ./a.out 127.0.0.1 $FTPD_PORT $FTPD_USER $ZEB_FTPD_PASSWORD"
  check "README quick start, line $count, builds, logs on and succeeds: $line" \
    bash -c "[ $RC -eq 0 ] && grep -qx 'connected to 127.0.0.1' '$SUITE_TMP/out' && [ ! -s '$SUITE_TMP/err' ]"
done <"$Q/lines"
OUT=$(cat "$Q/lines")
check "the README gives the quick start with the rpath and with LD_LIBRARY_PATH" [ "$count" -eq 2 -a -s "$Q/app.c" ]
run_cmd cc "${FLAGS[@]}" "$Q/app.c" -o "$B/quickstart" -L"$LIBDIR" -lzeb32 -Wl,-rpath,"$LIBDIR"
check "the quick start compiles for Linux without warnings" [ "$RC" -eq 0 ]
run_cmd i686-w64-mingw32-gcc "${FLAGS[@]}" "$Q/app.c" -o "$B/quickstart.exe" "$WINLIB/ZEB32.lib"
check "the quick start compiles for Win32 without warnings" [ "$RC" -eq 0 ]
quickstart_failures=(
  # name | program | port | password | text of the one line on standard error
  "a wrong password|$B/quickstart|$FTPD_PORT|wrong|connect failed: -18 FTP server returned error. 530 "
  "a refused connection|$B/quickstart|$REFUSED_PORT|x|connect failed: -10061 "
  "a wrong password, as a Win32 program|wine $B/quickstart.exe|$FTPD_PORT|wrong|connect failed: -18 FTP server returned error. 530 "
)
for row in "${quickstart_failures[@]}"; do
  IFS='|' read -r name program port password text <<<"$row"
  # shellcheck disable=SC2086
  run_cmd $program 127.0.0.1 "$port" "$FTPD_USER" "$password"
  # A Win32 program's text-mode stream ends each line with CR LF: one CR
  # before the LF is the line end, any other is the reply's own.
  sed 's/\r$//' "$SUITE_TMP/err" >"$SUITE_TMP/err.lines"
  check "the quick start on $name: non-zero, one line with the error text and no blank line or CR" \
    bash -c "[ $RC -ne 0 ] && [ \$(wc -l <'$SUITE_TMP/err.lines') -eq 1 ] && grep -qF -- '$text' '$SUITE_TMP/err.lines' && ! grep -q $'\r' '$SUITE_TMP/err.lines' && [ ! -s '$SUITE_TMP/out' ]"
done
run_cmd wine "$B/quickstart.exe" 127.0.0.1 "$FTPD_PORT" "$FTPD_USER" "$ZEB_FTPD_PASSWORD"
check "the quick start logs on as a Win32 program" bash -c "[ $RC -eq 0 ] && grep -q '^connected to 127.0.0.1' '$SUITE_TMP/out'"
run_cmd "$B/quickstart" 127.0.0.1
check "the quick start without its four arguments: usage, exit 2" bash -c "[ $RC -eq 2 ] && grep -q '^usage: ' '$SUITE_TMP/err'"


run_cmd "$B/download" 127.0.0.1 "$FTPD_PORT" "$FTPD_USER" file2.bin "$SUITE_TMP/got"
check "the blocking download fetches the file" \
  bash -c "[ $RC -eq 0 ] && cmp -s '$SUITE_TMP/root/file2.bin' '$SUITE_TMP/got/file2.bin' && [ '$OUT' = 'file2.bin: 1400000 bytes received' ]"
run_cmd "$B/download" 127.0.0.1 "$FTPD_PORT" "$FTPD_USER" missing.bin "$SUITE_TMP/got"
check "the blocking download reports a refusal with the server's reply" \
  bash -c "[ $RC -eq 1 ] && grep -q '^zebGetFile failed (-18): FTP server returned error. 550' '$SUITE_TMP/err'"
rm -f "$SUITE_TMP/got/"*
run_cmd wine "$B/download.exe" 127.0.0.1 "$FTPD_PORT" "$FTPD_USER" file1.bin "$SUITE_TMP/got"
check "the blocking download works as a Win32 program" bash -c "[ $RC -eq 0 ] && cmp -s '$SUITE_TMP/root/file1.bin' '$SUITE_TMP/got/file1.bin'"

cd "$SUITE_TMP/got" || exit 1
rm -f ./*
run_cmd "$B/channels" 127.0.0.1 "$FTPD_PORT" "$FTPD_USER" file1.bin file2.bin file3.bin missing.bin
same=yes
for n in 1 2 3; do cmp -s "$SUITE_TMP/root/file$n.bin" "file$n.bin" || same=no; done
check "the non-blocking example downloads on four channels at once, one of them refused" \
  bash -c "[ $RC -eq 1 ] && [ $same = yes ] && grep -qx 'file3.bin: 2100000 bytes' '$SUITE_TMP/out' && grep -q '^missing.bin: failed (-18) FTP server returned error. 550' '$SUITE_TMP/out'"

# The FTPS example against the run's vsftpd with TLS (no session reuse
# required, so that the DLL under Wine is served too).
if [ -n "${ZEB_VSFTPDTLSNR_PORT:-}" ] && [ -n "${ZEB_TLS_CA:-}" ]; then
  head -c 500000 /dev/urandom >"$ZEB_VSFTPDTLSNR_ROOT/ftps-example.bin"
  chmod 644 "$ZEB_VSFTPDTLSNR_ROOT/ftps-example.bin"
  rm -f ./*
  ZEB_PASSWORD=$ZEB_VSFTPDTLSNR_PASS run_cmd "$B/ftps" 127.0.0.1 "$ZEB_VSFTPDTLSNR_PORT" "$ZEB_VSFTPDTLSNR_USER" \
    "$ZEB_TLS_CA" ftps-example.bin "$SUITE_TMP/got"
  check "the FTPS example downloads over TLS with the certificate checked" \
    bash -c "[ $RC -eq 0 ] && cmp -s '$ZEB_VSFTPDTLSNR_ROOT/ftps-example.bin' ftps-example.bin && grep -q '^connected with TLSv1' '$SUITE_TMP/out'"
  rm -f ./*
  ZEB_PASSWORD=$ZEB_VSFTPDTLSNR_PASS run_cmd wine "$B/ftps.exe" 127.0.0.1 "$ZEB_VSFTPDTLSNR_PORT" "$ZEB_VSFTPDTLSNR_USER" \
    "Z:$(echo "$ZEB_TLS_CA" | tr / '\\')" ftps-example.bin "Z:$(echo "$SUITE_TMP/got" | tr / '\\')"
  check "the FTPS example works as a Win32 program" \
    bash -c "[ $RC -eq 0 ] && cmp -s '$ZEB_VSFTPDTLSNR_ROOT/ftps-example.bin' ftps-example.bin"
  ZEB_PASSWORD=$ZEB_VSFTPDTLSNR_PASS run_cmd "$B/ftps" 127.0.0.1 "$ZEB_VSFTPDTLSNR_PORT" "$ZEB_VSFTPDTLSNR_USER" \
    "$ZEB_TLS_CERTS/unknown-ca.pem" ftps-example.bin "$SUITE_TMP/got"
  check "the FTPS example refuses a server whose CA it was not given" \
    bash -c "[ $RC -eq 1 ] && grep -q '^zebConnect failed (-43): TLS: the server' '$SUITE_TMP/err'"
  rm -f "$ZEB_VSFTPDTLSNR_ROOT/ftps-example.bin"
fi

suite_end
