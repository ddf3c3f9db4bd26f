#!/usr/bin/env bash
# The libraries export exactly the zeb* functions: the POSIX library nothing
# else, the Win32 DLL each under its plain name (zebAttach, not _zebAttach@8).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
so="$root/build/posix/lib/libzeb32.so"
dll="$root/build/win32/lib/ZEB32.DLL"
def="$root/lib/zeb32.def"
fail=0
expected=$(grep -E '^\s+zeb' "$def" | sed -E 's/^\s+//; s/@[0-9]+$//' | sort)

posix=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort)
if [ "$posix" != "$expected" ]; then
  echo "FAIL libzeb32.so exports differ from the zeb* list:"; diff <(echo "$expected") <(echo "$posix") || true; fail=1
fi
win=$(i686-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[/ && $NF ~ /^zeb/ {print $NF}' | sort)
if [ "$win" != "$expected" ]; then
  echo "FAIL ZEB32.DLL exports differ:"; diff <(echo "$expected") <(echo "$win") || true; fail=1
fi
for dep in $(i686-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ {print toupper($3)}'); do
  # SECUR32 and CRYPT32: Schannel and the certificate checks of FTPS.
  case "$dep" in KERNEL32.DLL|USER32.DLL|WSOCK32.DLL|WS2_32.DLL|MSVCRT.DLL|SECUR32.DLL|CRYPT32.DLL) ;; *) echo "FAIL ZEB32.DLL needs $dep"; fail=1;; esac
done
# A Windows program links against the import library with the decorated
# __stdcall names its compiler emits and runs against the DLL.
probe=$(mktemp -d)
cat >"$probe/probe.c" <<'C'
#include <stdio.h>
#include "zeb32.h"
int main(void) {
    char text[64];
    if (zebAttach(1, 0) != 1) return 1;
    int32_t n = zebErrorText(0, ZEB_BAD_CHANNEL, text, sizeof text);
    /* The waiting pair: a wake makes the next wait return at once. */
    if (zebWake() != 0 || zebWait(NULL, 0, 60000) != 0) return 3;
    printf("%d %s\n", (int)n, text);
    return zebRelease() == 1 ? 0 : 2;
}
C
if i686-w64-mingw32-gcc -Wall -Werror -I"$root/lib/include" "$probe/probe.c" "$root/build/win32/lib/ZEB32.lib" -o "$probe/probe.exe" 2>"$probe/err"; then
  cp "$dll" "$probe/"
  out=$(cd "$probe" && WINEDEBUG=-all timeout 60 wine probe.exe 2>/dev/null | tr -d '\r')
  if [ "$out" != "21 Channel out of range." ]; then echo "FAIL program linked with ZEB32.lib printed: $out"; fail=1; fi
else
  echo "FAIL linking against ZEB32.lib:"; cat "$probe/err"; fail=1
fi
rm -rf "$probe"

n=$(echo "$expected" | wc -l)
if [ $fail -eq 0 ]; then echo "exports: $n zeb* functions, plain names, system DLLs only"; echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $fail
