#!/usr/bin/env bash
# Record the simulated sensor through the preload library, replay the file
# through the preload library (CALVENDRA_SIM_RECORDING) while recording again,
# and check that both recordings give the same exported temperatures.
# Arguments: calvendra-tool, the preload library, a scratch directory.
set -euo pipefail
tool=$1
preload=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

run() { LD_PRELOAD="$preload" CALVENDRA_SIM_BUS_HZ=0 "$@"; }

# Recorded on another scene than the replaying sensor's own, so that a
# replay that did not happen cannot pass.
CALVENDRA_SIM_SCENE=gradient:40:20 CALVENDRA_SIM_NOISE=4 run "$tool" capture -o original.cvrec -n 12 \
  >/dev/null 2>&1
# The replay runs on the real clock: at a quarter of the recorded pace, a
# capture on a busy machine has 60 ms rather than 15 to take each sub-page
# before the next one replaces it.
CALVENDRA_SIM_RECORDING=original.cvrec CALVENDRA_SIM_REPLAY_SPEED=0.25 run "$tool" capture \
  -o replayed.cvrec -n 12 >/dev/null 2>&1
"$tool" export original.cvrec --csv original >/dev/null 2>&1
"$tool" export replayed.cvrec --csv replayed >/dev/null 2>&1
count=$(find original -name '*.csv' | wc -l)
if [[ "$count" -ne 6 ]]; then
  echo "FAIL: expected 6 frames from 12 sub-pages, got $count"
  exit 1
fi
if ! diff -r original replayed >/dev/null; then
  echo "FAIL: the replayed session gives other temperatures"
  diff -r original replayed | head -n 5
  exit 1
fi
echo "ok: 6 frames, the same temperatures after replay through the preload library"
