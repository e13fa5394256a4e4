#!/usr/bin/env bash
# The README's first command: installs the Debian packages the demo needs that
# are missing, builds the library in Release and reconstructs a simulated head
# phantom, writing slice images.  Arguments go to the demo (e.g. --size 64
# --views 180).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" demo
echo "Building the library and the package's scan preparation (Release) ..."
# A tree of its own without tests or examples, which need packages the demo
# does not install; every target, so that each shared object the package
# loads is there.
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DFDK_ANGLE_BUILD_TESTS=OFF -DFDK_ANGLE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
output="$root/out/demo"
# Debian's interpreter, which has numpy and matplotlib, whatever python3
# comes first on PATH.
FDK_ANGLE_LIBRARY="$build/src/libinterface_fdk_angle.so" \
PYTHONPATH="$root/python" \
  /usr/bin/python3 -m fdk_angle demo --output "$output" "$@"
echo "Images: $output/slices.png"
