#!/usr/bin/env bash
# Measures the shared object against the reference design and the literal
# kernel with the shared benchmark bench_fbp: each row is one run of it, the
# two objects called alternately (A B A B ...), and the ratio is the median of
# time(reference) / time(library), so above 1 the library is faster.  Prints
# the rows of the tables in bench/README.md: the comparison table, the
# detector-density sweep, then the parallel efficiency (bench/efficiency.sh).
#
#   bench/compare.sh [PERF_DIR] [LIBRARY]
#
# PERF_DIR holds bench_fbp.c and the reference objects (default ../shared/perf
# beside the repository); LIBRARY defaults to the Release build's object.
# COMPARE_SECTIONS picks sections (default "table sweep efficiency");
# BENCH_REPS sets the calls of each object per run (default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
perf=$(cd "${1:-$root/../shared/perf}" && pwd)
library=$(realpath "${2:-$root/build/release/src/libinterface_fdk_angle.so.1}")
sections=${COMPARE_SECTIONS:-table sweep efficiency}
reps=${BENCH_REPS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -std=c11 -O2 -o "$work/bench_fbp" "$perf/bench_fbp.c" -ldl -lm
threads=$(nproc)

# measure THREADS ISA REFERENCE SIZE VIEWS N_U N_V: one run; sets ratio (the
# median ratio, marked when the two objects' outputs were not bit-identical)
# and rate (the library's voxel-views per second)
measure() {
  OMP_NUM_THREADS=$1 FDK_ANGLE_MAX_ISA=$2 "$work/bench_fbp" "$library" --vs "$perf/$3" \
    --size "$4" --views "$5" --det "$6" "$7" --reps "$reps" >"$work/run"
  local line
  line=$(grep '^median ratio' "$work/run")
  ratio=$(sed -n -E 's/^median ratio time\(B\)\/time\(A\) = ([0-9.]+).*/\1/p' <<<"$line")
  rate=$(sed -n -E 's/.*\(A: median [0-9.]+ s, ([0-9.e+]+) voxel-views.*/\1/p' <<<"$line")
  grep -q '^outputs of A and B: bit-identical' "$work/run" || ratio="$ratio (outputs differ)"
}

ratio() {
  measure "$@"
  printf '%s' "$ratio"
}

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
small="128 180 192 128"
large="256 360 384 256"
if [[ " $sections " == *" table "* ]]; then
  echo "| scan | threads | instruction set | / reference design | / literal kernel |"
  echo "| --- | ---: | --- | ---: | ---: |"
  echo "| 128³ × 180, 192 × 128 | 1 | AVX-512 | $(ratio 1 avx512 libfbp_design_avx512.so $small) | $(ratio 1 avx512 libfbp_literal.so $small) |"
  echo "| 128³ × 180, 192 × 128 | $threads | AVX-512 | $(ratio "$threads" avx512 libfbp_design_avx512.so $small) | $(ratio "$threads" avx512 libfbp_literal.so $small) |"
  echo "| 256³ × 360, 384 × 256 | 1 | AVX-512 | $(ratio 1 avx512 libfbp_design_avx512.so $large) | — |"
  echo "| 256³ × 360, 384 × 256 | $threads | AVX-512 | $(ratio "$threads" avx512 libfbp_design_avx512.so $large) | $(ratio "$threads" avx512 libfbp_literal.so $large) |"
  echo "| 128³ × 180, 192 × 128 | 1 | AVX2 | $(ratio 1 avx2 libfbp_design_avx2.so $small) | — |"
  echo "| 256³ × 360, 384 × 256 | $threads | AVX2 | $(ratio "$threads" avx2 libfbp_design_avx2.so $large) | — |"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

# The detector-density sweep: the same volume and views with detectors of
# one to eight rows and columns per voxel over the same field.  Each rate is
# also given against the same volume's smallest detector at the same thread
# count in this sweep (512³ against 256³ × 360 with 384 × 256).  Calls that
# would take minutes on one thread (the 4.5 GB 2048 × 1536 scan, 512³) run
# on all threads only.
if [[ " $sections " == *" sweep "* ]]; then
  echo "| volume × views | detector | threads | library, voxel-views/s | vs smallest detector | / design (AVX-512) | AVX2: / design (AVX2) |"
  echo "| --- | --- | ---: | ---: | ---: | ---: | ---: |"
  declare -A base_rate
  for team in 1 "$threads"; do
    for scan in "128 180 192 128" "128 180 384 256" "128 180 768 512" "128 180 1536 1024" \
                "256 360 384 256" "256 360 768 512" "256 360 1024 768" "256 360 1536 256" \
                "256 360 384 768" "256 360 2048 1536" "512 720 1024 768"; do
      read -r size views nu nv <<<"$scan"
      if [[ $team == 1 && ( $nu == 2048 || $size == 512 ) ]]; then continue; fi
      measure "$team" avx512 libfbp_design_avx512.so $scan
      avx512_ratio=$ratio avx512_rate=$rate
      base=$size
      [[ $size == 512 ]] && base=256
      [[ -z ${base_rate[$base,$team]:-} ]] && base_rate[$base,$team]=$rate
      relative=$(awk -v r="$rate" -v b="${base_rate[$base,$team]}" 'BEGIN { printf "%.2f", r / b }')
      measure "$team" avx2 libfbp_design_avx2.so $scan
      echo "| ${size}³ × $views | $nu × $nv | $team | $avx512_rate | $relative | $avx512_ratio | $ratio |"
    done
  done
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

if [[ " $sections " == *" efficiency "* ]]; then
  bash "$root/bench/efficiency.sh" "$work/bench_fbp" "$library" $large
fi
