#!/usr/bin/env bash
# The library's layers stack platform -> frame -> transport -> driver ->
# transfer, and a layer sees only the layers below it: the platform, the
# frame and the transport include no header of a layer above them. (The
# driver's state dispatch reaches the transfer's state list, so the check
# stops at the transport.)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fail=0
checked=0
check_layer() {
  local layer=$1
  shift
  local above="$*" file hits
  for file in "$root/lib/$layer"/*.cpp "$root/lib/$layer"/*.h; do
    [ -e "$file" ] || continue
    checked=$((checked + 1))
    hits=$(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($(echo "$above" | tr ' ' '|'))/" "$file")
    if [ -n "$hits" ]; then
      echo "FAIL lib/$layer/$(basename "$file") includes a header of a higher layer:"
      echo "$hits" | sed 's/^/  /'
      fail=1
    fi
  done
}
check_layer platform frame transport driver transfer listing
check_layer frame transport driver transfer listing
check_layer transport driver transfer
if [ "$checked" -eq 0 ]; then
  echo "FAIL no source files found under $root/lib"
  fail=1
fi
if [ "$fail" -eq 0 ]; then echo "layers: 1 passed, 0 failed ($checked files)"; else echo "layers: 0 passed, 1 failed"; fi
exit "$fail"
