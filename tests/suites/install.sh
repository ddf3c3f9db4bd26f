#!/usr/bin/env bash
# Install and packaging: `cmake --install` of both builds, a tiny outside C
# program built against the installed package with pkg-config and with
# find_package(zeb32), on Linux and (from the ./run dist zip) for Win32.
source "$(dirname "$0")/lib/harness.sh"
export WINEDEBUG=-all
APP=$SUITE_ROOT/tests/suites/outside
EXPECTED="zeb32 2.3.0 build 8: Channel out of range. (21)"
P=$SUITE_TMP/posix

run_cmd cmake --install "$SUITE_ROOT/build/posix" --prefix "$P"
missing=
for f in include/zeb32.h lib/libzeb32.so lib/libzeb32.so.2 lib/pkgconfig/zeb32.pc \
  lib/cmake/zeb32/zeb32Config.cmake lib/cmake/zeb32/zeb32ConfigVersion.cmake lib/cmake/zeb32/zeb32Targets.cmake \
  bin/zebftp share/man/man1/zebftp.1; do
  [ -e "$P/$f" ] || missing+=" $f"
done
OUT=$missing
check "cmake --install puts header, library, pkg-config file, CMake package, zebftp and its man page in place" \
  [ "$RC" -eq 0 -a -z "$missing" ]

run_cmd "$P/bin/zebftp" --version
check "the installed zebftp finds the installed library" grep -q '^zebftp .*, zeb32 2.3.0 build 8$' "$SUITE_TMP/out"

export PKG_CONFIG_PATH=$P/lib/pkgconfig
run_cmd bash -c "cc -std=c11 -Wall -Werror '$APP/app.c' -o '$SUITE_TMP/app-pc' \$(pkg-config --cflags --libs zeb32) \
  -Wl,-rpath,\$(pkg-config --variable=libdir zeb32) && '$SUITE_TMP/app-pc'"
check "pkg-config: an outside C program builds, links and runs" [ "$RC" -eq 0 -a "$OUT" = "$EXPECTED" ]
run_cmd pkg-config --modversion zeb32
check "pkg-config reports the version" [ "$OUT" = "2.3.0" ]
unset PKG_CONFIG_PATH

run_cmd bash -c "cmake -S '$APP' -B '$SUITE_TMP/cm' -G Ninja -DCMAKE_PREFIX_PATH='$P' && cmake --build '$SUITE_TMP/cm' \
  && '$SUITE_TMP/cm/app'"
check "find_package(zeb32): the target zeb32::zeb32 builds and runs the program" \
  [ "$RC" -eq 0 -a "$(tail -1 "$SUITE_TMP/out")" = "$EXPECTED" ]

# ---- the Windows zip ---------------------------------------------------------
run_cmd "$SUITE_ROOT/scripts/dist.sh"
ZIP=$(ls "$SUITE_ROOT"/build/dist/zeb32-*-win32.zip 2>/dev/null | head -1)
W=$SUITE_TMP/win
mkdir -p "$W"
[ -n "$ZIP" ] && (cd "$W" && cmake -E tar xf "$ZIP")
W=$(ls -d "$W"/zeb32-*-win32 2>/dev/null | head -1)
missing=
for f in bin/ZEB32.DLL bin/zebftp.exe lib/ZEB32.lib include/zeb32.h README.md docs/api.md docs/zebftp.txt lib/pkgconfig/zeb32.pc \
  lib/cmake/zeb32/zeb32Config.cmake; do
  [ -n "$W" ] && [ -e "$W/$f" ] || missing+=" $f"
done
OUT=$missing
check "./run dist: the zip holds ZEB32.DLL, ZEB32.lib, zeb32.h, zebftp.exe, README" [ "$RC" -eq 0 -a -z "$missing" ]
OUT=$(head -5 "$W/docs/zebftp.txt" 2>/dev/null)
check "./run dist: docs/zebftp.txt is the man page as plain text with CR LF, and the README points at it" \
  bash -c "grep -q 'EXIT STATUS' '$W/docs/zebftp.txt' && grep -q -- '--only-newer' '$W/docs/zebftp.txt' && ! grep -q \$'\\x08\\|\\x1b' '$W/docs/zebftp.txt' && [ \$(grep -c \$'\\r\$' '$W/docs/zebftp.txt') -eq \$(wc -l <'$W/docs/zebftp.txt') ] && grep -q 'docs/zebftp.txt' '$W/README.md'"
# The licence agreement travels with the DLL: every line of the one Vorp shows.
agreement=$(sed -n 's/^ *X([0-9]*, *[0-9]*, *"\(.*\)").*$/\1/p' "$SUITE_ROOT/setup/agreement.h" | sed 's/^ *$//')
licence=$(tr -d '\r' <"$W/LICENCE.txt" 2>/dev/null | tail -n +3)
OUT=$(head -3 "$W/LICENCE.txt" 2>/dev/null)
check "./run dist: LICENCE.txt beside the DLL holds the agreement, word for word" \
  [ -n "$agreement" -a "$licence" = "$agreement" ]

export PKG_CONFIG_PATH=$W/lib/pkgconfig
run_cmd bash -c "i686-w64-mingw32-gcc -std=c11 -Wall -Werror '$APP/app.c' -o '$W/bin/app.exe' \$(pkg-config --cflags --libs zeb32) \
  && wine '$W/bin/app.exe' | tr -d '\r'"
check "Win32: the outside program links with the import library (pkg-config) and runs beside the DLL" \
  [ "$RC" -eq 0 -a "$OUT" = "$EXPECTED" ]
unset PKG_CONFIG_PATH

run_cmd bash -c "cmake -S '$APP' -B '$SUITE_TMP/cmw' -G Ninja -DCMAKE_TOOLCHAIN_FILE='$SUITE_ROOT/cmake/mingw32.cmake' \
  -DCMAKE_PREFIX_PATH='$W' -DCMAKE_FIND_ROOT_PATH='$W' && cmake --build '$SUITE_TMP/cmw' \
  && cp '$SUITE_TMP/cmw/app.exe' '$W/bin/app2.exe' && wine '$W/bin/app2.exe' | tr -d '\r'"
check "Win32: find_package(zeb32) from the zip builds the program, which runs" \
  [ "$RC" -eq 0 -a "$(tail -1 "$SUITE_TMP/out")" = "$EXPECTED" ]

suite_end
