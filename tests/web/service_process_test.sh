#!/usr/bin/env bash
# calvendra-web as a process on the simulated sensor (through the preload):
# a bad configuration ends it with status 64 and a message naming file and
# line before it opens the sensor; a good one serves, and SIGTERM ends it
# with status 0.
# Arguments: calvendra-web, the preload library, a scratch directory.
set -euo pipefail
web=$1
preload=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
fail() { echo "FAIL: $*"; exit 1; }

# The preload writes its counters when the process ends, but only once the
# sensor was opened: no file, no sensor access.
run() { LD_PRELOAD="$preload" CALVENDRA_SIM_STATS="$dir/stats" "$@"; }

printf '[sensor]\nrefresh_rate = 3\n\n[sensor-typo]\n' >bad-table.toml
printf '[http]\nport = 80\n[sensor]\nemissivity = 2\n' >bad-value.toml
for case in "bad-table.toml:4:unknown table" "bad-value.toml:4:emissivity"; do
  IFS=: read -r file line text <<<"$case"
  rm -f stats
  status=0
  run "$web" --config "$file" --port 0 >out.txt 2>err.txt || status=$?
  [[ $status -eq 64 ]] || fail "$file: exit status $status, not 64"
  grep -q "$file:$line: .*$text" err.txt || fail "$file: message is '$(cat err.txt)'"
  [[ ! -e stats ]] || fail "$file: the sensor was opened before the configuration was checked"
done

printf '[sensor]\nrefresh_rate = 6\n[http]\nport = 0\n' >good.toml
rm -f stats
LD_PRELOAD="$preload" CALVENDRA_SIM_STATS="$dir/stats" "$web" --config good.toml >out.txt 2>err.txt &
pid=$!
for _ in $(seq 100); do
  grep -q "serving http" out.txt && break
  sleep 0.05
done
port=$(sed -n 's|.*serving http://127.0.0.1:\([0-9]*\)/.*|\1|p' out.txt)
[[ -n "$port" ]] || fail "no serving line: $(cat out.txt err.txt)"
frames=0
for _ in $(seq 100); do
  frames=$(python3 -c "import json,urllib.request;print(json.load(urllib.request.urlopen('http://127.0.0.1:$port/status'))['sensorFrames'])")
  ((frames >= 4)) && break
  sleep 0.05
done
((frames >= 4)) || fail "no sub-pages arrived"
start=$(date +%s%N)
kill -TERM $pid
status=0
wait $pid || status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[[ $status -eq 0 ]] || fail "SIGTERM: exit status $status"
# A hang would show as seconds; the measured figure is in docs/web.md.
((elapsed_ms < 3000)) || fail "SIGTERM took $elapsed_ms ms"
[[ -e stats ]] || fail "the sensor was not used"
echo "ok: bad files exit 64 untouched; served $frames sub-pages; SIGTERM ended in $elapsed_ms ms"
