#!/usr/bin/env bash
# calvendra-web as a process on the simulated sensor (through the preload):
# a bad configuration ends it with status 64 and a message naming file and
# line before it opens the sensor; a good one serves, and SIGTERM ends it
# with status 0.
# With the heating scene, an alarm shows in /status and runs its command.
# Arguments: calvendra-web, the preload library, a scratch directory, the
# alarm command of the tests.
set -euo pipefail
web=$1
preload=$2
dir=$3
alarm_command=$4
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

cat >good.toml <<TOML
[sensor]
refresh_rate = 6
[http]
port = 0
[[alarm]]
name = "spot"
threshold_c = 60
command = ["$alarm_command", "$dir/alarm-runs.txt"]
TOML
rm -f stats
# The spot of the heating scene jumps from 25 to 80 °C half a second in.
LD_PRELOAD="$preload" CALVENDRA_SIM_STATS="$dir/stats" CALVENDRA_SIM_SCENE=heat:25:80:0.5 \
  "$web" --config good.toml >out.txt 2>err.txt &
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
active=false
for _ in $(seq 100); do
  active=$(python3 -c "import json,urllib.request;print(json.load(urllib.request.urlopen('http://127.0.0.1:$port/status'))['alarms'][0]['active'])")
  [[ "$active" == True && -s alarm-runs.txt ]] && break
  sleep 0.05
done
[[ "$active" == True ]] || fail "the alarm was not raised: $(cat err.txt)"
grep -q '^spot|max|1|' alarm-runs.txt || fail "the alarm command did not run: $(cat alarm-runs.txt)"
grep -q 'alarm "spot" raised' err.txt || fail "the alarm was not logged"
python3 -c "import urllib.request;print(urllib.request.urlopen('http://127.0.0.1:$port/metrics').read().decode())" >metrics.txt
grep -q '^calvendra_alarm_active{alarm="spot",kind="max"} 1$' metrics.txt ||
  fail "the alarm is not in /metrics: $(grep alarm metrics.txt)"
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
