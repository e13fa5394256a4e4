#!/usr/bin/env bash
# Measures the shared object against the reference design and the literal
# kernel with the shared benchmark bench_fbp: each row is one run of it, the
# two objects called alternately (A B A B ...), and the ratio is the median of
# time(reference) / time(library), so above 1 the library is faster.  Prints
# the rows of the table in bench/README.md, then the parallel efficiency
# (bench/efficiency.sh).
#
#   bench/compare.sh [PERF_DIR] [LIBRARY]
#
# PERF_DIR holds bench_fbp.c and the reference objects (default ../shared/perf
# beside the repository); LIBRARY defaults to the Release build's object.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
perf=$(cd "${1:-$root/../shared/perf}" && pwd)
library=$(realpath "${2:-$root/build/release/src/libinterface_fdk_angle.so.1}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -std=c11 -O2 -o "$work/bench_fbp" "$perf/bench_fbp.c" -ldl -lm
threads=$(nproc)

# ratio THREADS ISA REFERENCE SIZE VIEWS N_U N_V: the median ratio of one
# run, marked when the two objects' outputs were not bit-identical
ratio() {
  OMP_NUM_THREADS=$1 FDK_ANGLE_MAX_ISA=$2 "$work/bench_fbp" "$library" --vs "$perf/$3" \
    --size "$4" --views "$5" --det "$6" "$7" --reps 3 >"$work/run"
  sed -n -E 's/^median ratio time\(B\)\/time\(A\) = ([0-9.]+).*/\1/p' "$work/run" | tr -d '\n'
  grep -q '^outputs of A and B: bit-identical' "$work/run" || printf ' (outputs differ)'
}

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| scan | threads | instruction set | / reference design | / literal kernel |"
echo "| --- | ---: | --- | ---: | ---: |"
small="128 180 192 128"
large="256 360 384 256"
echo "| 128³ × 180, 192 × 128 | 1 | AVX-512 | $(ratio 1 avx512 libfbp_design_avx512.so $small) | $(ratio 1 avx512 libfbp_literal.so $small) |"
echo "| 128³ × 180, 192 × 128 | $threads | AVX-512 | $(ratio "$threads" avx512 libfbp_design_avx512.so $small) | $(ratio "$threads" avx512 libfbp_literal.so $small) |"
echo "| 256³ × 360, 384 × 256 | 1 | AVX-512 | $(ratio 1 avx512 libfbp_design_avx512.so $large) | — |"
echo "| 256³ × 360, 384 × 256 | $threads | AVX-512 | $(ratio "$threads" avx512 libfbp_design_avx512.so $large) | $(ratio "$threads" avx512 libfbp_literal.so $large) |"
echo "| 128³ × 180, 192 × 128 | 1 | AVX2 | $(ratio 1 avx2 libfbp_design_avx2.so $small) | — |"
echo "| 256³ × 360, 384 × 256 | $threads | AVX2 | $(ratio "$threads" avx2 libfbp_design_avx2.so $large) | — |"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
bash "$root/bench/efficiency.sh" "$work/bench_fbp" "$library" $large
