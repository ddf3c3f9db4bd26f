#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for SECONDS each (all
# targets at once, one process each), starting from the seeds in
# fuzz/corpus/<target>/. New inputs are kept in build/fuzz/corpus/<target>/, so
# later runs go on from where the last one stopped and the seeds in the tree
# stay as they are. A crash, a sanitizer report, a failed check or a hang
# fails the target and leaves its input in build/fuzz/artifacts/.
# Installs nothing: './run fuzz' installs clang and its runtime first.
#   scripts/fuzz.sh SECONDS
set -uo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=build/fuzz
mkdir -p build

if [ ! -f "$build/build.ninja" ]; then
  cmake --preset fuzz >build/fuzz.configure.log 2>&1 || {
    cat build/fuzz.configure.log
    echo "0 passed, 1 failed"
    exit 1
  }
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >build/fuzz.build.log 2>&1 || {
  grep -E 'error|Error' -A5 build/fuzz.build.log | head -60
  echo "0 passed, 1 failed"
  exit 1
}

targets=()
for source in fuzz/*_fuzz.cpp; do
  [ -e "$source" ] || continue
  targets+=("$(basename "$source" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  echo "0 passed, 0 failed"
  exit 0
fi

mkdir -p "$build/artifacts"
pids=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
  # -timeout: one input that takes 10 s is a hang. -max_len reaches past the
  # 8192 characters that the bounded text operations count.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len=12000 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$corpus" "${seeds[@]}" >"$build/$target.log" 2>&1 &
  pids+=($!)
done

passed=0
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -aoE '^stat::number_of_executed_units: *[0-9]+' "$build/$target.log" | grep -oE '[0-9]+$')
    echo "fuzz $target: clean, ${runs:-?} inputs in ${seconds} s"
    passed=$((passed + 1))
  else
    echo "fuzz $target: FAILED (log $build/$target.log)"
    grep -aE 'ERROR|SUMMARY|check failed|Test unit written' "$build/$target.log" | head -20
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
