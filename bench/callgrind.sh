#!/usr/bin/env bash
# Instructions per sub-page of the viewer's per-frame computation (ambient
# temperature, object temperatures, both bad-pixel corrections) on a
# plausible calibration and frames, counted by callgrind inside the loop
# only. Independent of machine load. Fails when above the limit.
#   bench/callgrind.sh [BUILD_DIR [SUB_PAGES [LIMIT]]]
# BUILD_DIR defaults to build/ (Release, the project's release flags).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sub_pages=${2:-200}
limit=${3:-45000}

command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 77; }
cmake --build "$build" --target calvendra_subpage_instructions >/dev/null
program=$build/bench/calvendra_subpage_instructions
out=$(mktemp)
trap 'rm -f "$out"' EXIT

valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" \
  "$program" "$sub_pages" >/dev/null 2>&1
total=$(awk '/^summary:/ {print $2}' "$out")
[[ -n "$total" ]] || { echo "callgrind gave no count"; exit 1; }
per_sub_page=$((total / sub_pages))
echo "instructions per sub-page: $per_sub_page ($total over $sub_pages sub-pages; limit $limit)"
((per_sub_page <= limit))
