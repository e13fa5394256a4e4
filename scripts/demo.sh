#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build the
# library, and reconstruct a simulated scan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" >/dev/null
"$root/build/release/examples/ball_scan" "$@"
