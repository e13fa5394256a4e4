#!/usr/bin/env bash
# Rates of one library on several scans, each against the first, measured
# side by side: every round runs the benchmark on each scan in turn (the
# median of three calls, the first of which also pays for the pages of a
# fresh process), and a scan's ratio is the median over the rounds of its
# rate over the first scan's rate in the same round.  On a shared machine whose speed drifts from
# minute to minute, this keeps the ratios of the detector-density sweep
# within a few per cent where separate runs scatter by a third.
#
#   bench/density.sh BENCH_FBP LIBRARY THREADS ROUNDS "SIZE VIEWS N_U N_V" ...
#
# Prints one line per scan: its rates, round by round, and the median ratio.
set -euo pipefail
bench=$1 library=$2 threads=$3 rounds=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for round in $(seq "$rounds"); do
  for scan in "$@"; do
    read -r size views nu nv <<<"$scan"
    OMP_NUM_THREADS=$threads "$bench" "$library" --size "$size" --views "$views" \
      --det "$nu" "$nv" --reps 3 |
      sed -n -E "s/^median .* s, ([0-9.e+]+) voxel-views\/s$/$round|$scan|\1/p" >>"$work/rates"
  done
done

awk -F'|' '
  { rate[$2, $1] = $3; if (!($2 in seen)) { seen[$2] = 1; order[++scans] = $2 } rounds = $1 }
  END {
    first = order[1]
    for (s = 1; s <= scans; ++s) {
      scan = order[s]; line = ""
      for (r = 1; r <= rounds; ++r) {
        ratio[r] = rate[scan, r] / rate[first, r]
        line = line sprintf(" %.3g", rate[scan, r])
      }
      # median of the rounds ratios (insertion sort; rounds are few)
      for (i = 2; i <= rounds; ++i) {
        v = ratio[i]
        for (j = i - 1; j >= 1 && ratio[j] > v; --j) ratio[j + 1] = ratio[j]
        ratio[j + 1] = v
      }
      median = rounds % 2 ? ratio[(rounds + 1) / 2] : (ratio[rounds / 2] + ratio[rounds / 2 + 1]) / 2
      split(scan, f, " ")
      printf "%s^3 x %s, %s x %s: voxel-views/s%s; vs the first, median %.2f\n",
             f[1], f[2], f[3], f[4], line, median
    }
  }' "$work/rates"
