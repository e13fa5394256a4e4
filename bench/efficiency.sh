#!/usr/bin/env bash
# Parallel efficiency: the rate of one call on a team of all cores against
# the combined rate of one single-thread process per core, all started
# together, in the same measurement.
#
#   bench/efficiency.sh BENCH_FBP LIBRARY SIZE VIEWS N_U N_V
set -euo pipefail
bench=$1 library=$2 size=$3 views=$4 nu=$5 nv=$6
threads=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rate() { sed -n -E 's/^median .* s, ([0-9.e+]+) voxel-views\/s$/\1/p' "$1"; }

for n in $(seq "$threads"); do
  OMP_NUM_THREADS=1 "$bench" "$library" --size "$size" --views "$views" \
    --det "$nu" "$nv" --reps 3 >"$work/single$n" &
done
wait
OMP_NUM_THREADS=$threads "$bench" "$library" --size "$size" --views "$views" \
  --det "$nu" "$nv" --reps 3 >"$work/team"
combined=$(for n in $(seq "$threads"); do rate "$work/single$n"; done | awk '{s += $1} END {print s}')
team=$(rate "$work/team")
awk -v t="$team" -v c="$combined" -v n="$threads" -v s="$size" -v v="$views" 'BEGIN {
  printf "%d^3 x %d: %d threads %.3g voxel-views/s, %d one-thread processes together %.3g: efficiency %.2f\n",
         s, v, n, t, n, c, t / c }'
