#!/usr/bin/env bash
# ./run dist: the Windows zip, build/dist/zeb32-VERSION-win32.zip, made from
# the install tree of the Win32 build: bin/ZEB32.DLL and bin/zebftp.exe side
# by side, lib/ZEB32.lib (the import library), include/zeb32.h, the
# pkg-config file and the CMake package, README.md, docs/api.md,
# docs/zebftp.txt (the man page of zebftp as text, for a system without man)
# and LICENCE.txt.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
VERSION=$(sed -n 's/^project(zeb32 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
NAME=zeb32-$VERSION-win32
STAGE=build/dist/stage
rm -rf "$STAGE" "build/dist/$NAME.zip"
mkdir -p "$STAGE"
cmake --install build/win32 --prefix "$STAGE/$NAME" >/dev/null
mkdir -p "$STAGE/$NAME/docs"
cp README.md "$STAGE/$NAME/"
cp docs/api.md "$STAGE/$NAME/docs/"
# The man page rendered as plain text with Windows line ends: no overstrike,
# no escape sequences, 80 columns.
LC_ALL=C MANWIDTH=80 MAN_KEEP_FORMATTING= man -l tools/zebftp/zebftp.1 2>/dev/null | col -bx | sed 's/$/\r/' \
  >"$STAGE/$NAME/docs/zebftp.txt"
[ -s "$STAGE/$NAME/docs/zebftp.txt" ] || { echo "dist: cannot render tools/zebftp/zebftp.1" >&2; exit 1; }
# The licence agreement must travel with the DLL; its one wording lives in
# setup/agreement.h (Vorp shows it). Lines of two blanks part the paragraphs.
{
  sed -n 's/^#define VORP_AGREEMENT_TITLE "\(.*\)"$/\1/p' setup/agreement.h
  echo
  sed -n 's/^ *X([0-9]*, *[0-9]*, *"\(.*\)").*$/\1/p' setup/agreement.h | sed 's/^ *$//'
} | sed 's/$/\r/' >"$STAGE/$NAME/LICENCE.txt"
(cd "$STAGE" && cmake -E tar cf "../$NAME.zip" --format=zip "$NAME")
echo "build/dist/$NAME.zip:"
(cd "$STAGE" && find "$NAME" -type f | sort | sed 's/^/  /')
