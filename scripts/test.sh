#!/usr/bin/env bash
# The whole test suite: a Release build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, each built and run through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=$(nproc)

run_suite() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "=== $name build ==="
  cmake -S "$root" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite release -DCMAKE_BUILD_TYPE=Release
run_suite sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFDK_ANGLE_SANITIZE=address,undefined
bash "$root/scripts/fuzz.sh" 120
