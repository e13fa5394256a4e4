#!/usr/bin/env bash
# The README's first command: installs the Debian packages that are missing,
# builds the library in Release and reconstructs a simulated head phantom,
# writing slice images.  Arguments go to the demo (e.g. --size 64 --views 180).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
echo "Building the library (Release) ..."
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target interface_fdk_angle >/dev/null
output="$root/out/demo"
# Debian's interpreter, which has numpy and matplotlib, whatever python3
# comes first on PATH.
FDK_ANGLE_LIBRARY="$root/build/release/src/libinterface_fdk_angle.so" \
PYTHONPATH="$root/python" \
  /usr/bin/python3 -m fdk_angle demo --output "$output" "$@"
echo "Images: $output/slices.png"
