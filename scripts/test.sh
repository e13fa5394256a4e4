#!/usr/bin/env bash
# The whole test suite: a Release build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, each built and run through CTest, then
# two minutes of fuzzing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" demo test
jobs=$(nproc)

run_suite() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "=== $name build ==="
  cmake -S "$root" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# Tests on even where an earlier configure of the tree turned them off.  The
# Python tests, and the virtual environment they install the package into,
# run on Debian's interpreter, which has the packages above, whatever python3
# comes first on PATH.
run_suite release -DCMAKE_BUILD_TYPE=Release -DFDK_ANGLE_BUILD_TESTS=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3
# The sanitizer build also takes the square root and division sequences, so
# that the fast kernel's tests check them, bit for bit, on every target.
run_suite sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFDK_ANGLE_BUILD_TESTS=ON \
  -DFDK_ANGLE_SANITIZE=address,undefined -DFDK_ANGLE_DIVIDER_SEQUENCES=ON
bash "$root/scripts/fuzz.sh" 120
