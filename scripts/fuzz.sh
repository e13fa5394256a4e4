#!/usr/bin/env bash
# Builds the fbp fuzz target with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then fuzzes for a bounded time.  Exits non-zero
# on any finding (crash, sanitizer report, leak, timeout or failed check).
#
#   scripts/fuzz.sh SECONDS [WORKERS]
#
# New inputs go to build/fuzz/corpus (not committed); findings to
# build/fuzz/findings.  The committed seeds in fuzz/corpus are read only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: scripts/fuzz.sh SECONDS [WORKERS]}
workers=${2:-2}
out="$root/build/fuzz"
bash "$root/scripts/setup.sh" demo test
rm -rf "$out/findings"
mkdir -p "$out/corpus" "$out/findings"

# clang compiles OpenMP for its own runtime (libomp) only; the library
# divides the voxels itself, so the runtime merely supplies the team.
flags=(-std=c++17 -O2 -g -fno-omit-frame-pointer -ffp-contract=off -fopenmp
  -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
  -I"$root/include" -I"$root/src" -I"$root/tests/support"
  $(pkg-config --cflags libhwy))
# The library gets edge coverage but no comparison tracing: its hot loops
# compare loop counters, which would cost most of each execution and guide
# nothing.
objects=()
for source in "$root"/src/*.cpp; do
  object="$out/$(basename "$source" .cpp).o"
  clang++-14 "${flags[@]}" -fsanitize=fuzzer-no-link \
    -fno-sanitize-coverage=trace-cmp -c "$source" -o "$object"
  objects+=("$object")
done
clang++-14 "${flags[@]}" -fsanitize=fuzzer "${objects[@]}" \
  "$root/tests/support/arrays.cpp" "$root/fuzz/fbp_fuzzer.cpp" \
  $(pkg-config --libs libhwy) -o "$out/fbp_fuzzer"

# Each fbp call runs a small OpenMP team; idle team threads sleep instead of
# spinning, so that several workers share the machine politely.
export OMP_WAIT_POLICY=passive
# One execution takes about a millisecond; the timeout only has to tell a
# hang from a shared machine that stalls for a few seconds.
cd "$out"
rm -f fuzz-*.log
status=0
"$out/fbp_fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
  -max_len=512 -print_final_stats=1 -artifact_prefix="$out/findings/" \
  -jobs="$workers" -workers="$workers" \
  "$out/corpus" "$root/fuzz/corpus" >"$out/fuzz.out" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 fuzz-*.log
  echo "fuzzing found a fault; the reproducer is in $out/findings" >&2
else
  grep -h -E '^#[0-9]+[[:space:]]+DONE' fuzz-*.log
  awk '/stat::number_of_executed_units/ {total += $2}
       END {print "executions in total:", total}' fuzz-*.log
fi
exit "$status"
