#!/usr/bin/env bash
# ./run demo's round trip, run by the test run: the same script, with a
# smaller file (ZEB_DEMO_SIZE_MIB, 16 MiB here; the demonstration's own
# default is 64). Its output must show every step, the matching sums and
# the rates, and the throwaway server must be gone afterwards.
source "$(dirname "$0")/lib/harness.sh"
export ZEB_DEMO_SIZE_MIB=${ZEB_TEST_DEMO_SIZE_MIB:-16}
run_cmd timeout 300 "$SUITE_ROOT/scripts/demo.sh"
echo "$OUT" | sed 's/^/  | /'
check "the demonstration's round trip succeeds" [ "$RC" -eq 0 ]
missing=
for step in "make the directory" "upload demo-16MiB.bin" "list " "download it again" "compare the SHA-256 sums" \
  "delete the file and remove the directory" "the sums match" "MiB/s (" "s moving the data"; do
  grep -qF -- "$step" "$SUITE_TMP/out" || missing+=" [$step]"
done
OUT=$missing
check "it prints each step, the sums and the rates" [ -z "$missing" ]
check "the uploaded and the downloaded sums are printed and equal" \
  bash -c "[ \"\$(grep -E '^(uploaded|downloaded) ' '$SUITE_TMP/out' | awk '{print \$2}' | uniq | wc -l)\" -eq 1 ]"
check "each transfer's summary line with its rate" \
  bash -c "grep -qE '^put demo-16MiB.bin: 16777216 bytes .* [KMG]iB/s$' '$SUITE_TMP/err' && grep -q '^get demo-16MiB.bin: 16777216 bytes' '$SUITE_TMP/err'"
check "each rate names the way its bytes went: by default the bulk path, zero-copy on Linux" \
  bash -c "[ \"\$(grep -cE '^(upload|download) .*; bulk path, (splice|sendfile))$' '$SUITE_TMP/out')\" -eq 2 ]"
check "no password on any command line it shows" bash -c "! grep -q 'zebftp .*:[^/]*@' '$SUITE_TMP/out'"
check "the throwaway server has stopped" bash -c "! pgrep -f '[s]cripts/ftpd.py .*--user demo' >/dev/null"

# Against a server named by URL: vsftpd of the test run, when it is there,
# with the password in the URL, which every command line shown masks.
if [ -n "${ZEB_VSFTPD_PORT:-}" ]; then
  run_cmd env -u ZEB_PASSWORD ZEB_DEMO_SIZE_MIB=4 timeout 300 "$SUITE_ROOT/scripts/demo.sh" \
    "ftp://$ZEB_VSFTPD_USER:$ZEB_VSFTPD_PASS@127.0.0.1:$ZEB_VSFTPD_PORT/"
  check "./run demo URL: the round trip against a named server (vsftpd)" \
    bash -c "[ $RC -eq 0 ] && grep -q 'the sums match' '$SUITE_TMP/out' && [ -z \"\$(ls -A '$ZEB_VSFTPD_ROOT' | grep zeb32-demo)\" ]"
  check "./run demo URL: a password in the URL is masked on every command line shown" \
    bash -c "! grep -qF -- '$ZEB_VSFTPD_PASS' '$SUITE_TMP/out' '$SUITE_TMP/err' && [ \$(grep -c '^\\$ zebftp .*ftp://$ZEB_VSFTPD_USER:\\*\\*\\*@' '$SUITE_TMP/out') -ge 5 ]"
fi

# A failing round trip ends non-zero: a named server that refuses the connection.
FREE=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
run_cmd env ZEB_PASSWORD=x timeout 120 "$SUITE_ROOT/scripts/demo.sh" "ftp://demo@127.0.0.1:$FREE/"
check "against a server that is not there it fails with a message" \
  bash -c "[ $RC -ne 0 ] && grep -q 'FAILED' '$SUITE_TMP/err' && grep -q 'Connection refused' '$SUITE_TMP/err'"
suite_end
