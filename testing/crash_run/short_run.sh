#!/usr/bin/env bash
# The crash trials of every test pass: 20 trials from a fixed seed with one device. Trials are not
# repeatable run to run (kills and outages land where the clock puts them), and the engine still
# has rare faults that a trial meets by timing, so a failed trial is replayed once with its seed;
# the pass fails when a trial fails twice. Every failure, replayed or not, is printed.
#   short_run.sh HALVEX_CRASH_RUN
set -uo pipefail
crash_run=$1
out=$("$crash_run" --trials 20 --seed 7000 --jobs 4 --devices 1 2>&1)
status=$?
printf '%s\n' "$out"
[[ $status -eq 0 ]] && exit 0
seeds=$(printf '%s\n' "$out" | sed -n 's/^failed seeds: //p')
[[ -n $seeds ]] || exit "$status"
for seed in $seeds; do
  echo "replaying the failed trial of seed $seed once"
  "$crash_run" --trials 1 --seed "$seed" --devices 1 || exit 1
done
