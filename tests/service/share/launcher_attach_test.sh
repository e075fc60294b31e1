#!/usr/bin/env bash
# The installed launcher attaches the viewer to the service when the service
# shares its sensor, and leaves the viewer the sensor as before when it does
# not: the real service runs on the simulated sensor, the installed viewer is
# swapped for a script that reports what the launcher handed it.
#   launcher_attach_test.sh BUILD_DIR SCRATCH_DIR SERVICE SIM_PRELOAD STAND_IN_PRELOAD
set -uo pipefail
build_dir=$1 scratch=$2 service=$3 sim_preload=$4 stand_in=$5

rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build_dir" --prefix "$prefix" --component runtime >"$scratch/install.log" ||
    { echo "FAILED: install"; exit 1; }
launcher=$prefix/bin/calvendra
viewer=$(find "$prefix" -path '*/calvendra/calvendra' -type f | head -n 1)
sim_library=$(find "$prefix" -name libcalvendra_sim_preload.so | head -n 1)
[[ -x "$launcher" && -n "$viewer" && -n "$sim_library" ]] || { echo "FAILED: not installed"; exit 1; }
[[ -x "$(find "$prefix" -name calvendra-share-check | head -n 1)" ]] ||
    { echo "FAILED: calvendra-share-check not installed"; exit 1; }
cat >"$viewer" <<'VIEWER'
#!/bin/sh
echo "preload=${LD_PRELOAD:-} live=${CALVENDRA_SIM_LIVE:-}"
VIEWER
cp "$stand_in" "$sim_library"

socket=$scratch/share.sock
printf '[share]\npath = "%s"\n' "$socket" >"$scratch/service.toml"
service_pid=
start_service() {
    LD_PRELOAD="$sim_preload" "$service" --config "$scratch/service.toml" --port 0 \
        >"$scratch/service.out" 2>"$scratch/service.err" &
    service_pid=$!
}
trap '[[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null; wait' EXIT

failures=0
# expect NAME WANTED_LAST_TWO_LINES VARIABLE=value...
expect() {
    local name=$1 want=$2 output
    shift 2
    output=$(env -u LD_PRELOAD -u CALVENDRA_SENSOR -u CALVENDRA_SIM_LIVE \
        CALVENDRA_SHARE_SOCKET="$socket" CALVENDRA_SHARE_WAIT=1 "$@" "$launcher" 2>&1 | tail -n 2)
    if [[ "$output" != "$want" ]]; then
        printf 'FAILED: %s\n  want: %s\n  got:  %s\n' "$name" "$want" "$output"
        failures=$((failures + 1))
    fi
}
attached="calvendra: showing the sensor of the service at $socket
preload=$sim_library live=$socket"
simulated="calvendra: using the simulated sensor
preload=$sim_library live="
if [[ -e /dev/i2c-1 ]]; then
    own="calvendra: using the sensor on /dev/i2c-1
preload= live="
else
    own="calvendra: no sensor on /dev/i2c-1, using the simulated sensor
preload=$sim_library live="
fi

start_service
# The service answers once its sensor is set up; the launcher waits for that
# from the moment its socket is there.
for _ in $(seq 100); do [[ -S "$socket" ]] && break; sleep 0.1; done
expect "auto, a freshly started service" "$attached" CALVENDRA_SHARE_WAIT=20
expect "auto, the service shares" "$attached"
expect "real, the service shares" "$attached" CALVENDRA_SENSOR=real
expect "sim never attaches" "$simulated" CALVENDRA_SENSOR=sim
expect "sharing turned off" "$own" CALVENDRA_SHARE_SOCKET=

kill -TERM "$service_pid" && wait "$service_pid"
service_pid=
[[ ! -e "$socket" ]] || { echo "FAILED: the service left its socket at SIGTERM"; failures=$((failures + 1)); }
expect "the service is gone" "$own"

# A service killed outright leaves its socket; nobody answers there.
start_service
for _ in $(seq 100); do [[ -S "$socket" ]] && break; sleep 0.1; done
kill -KILL "$service_pid" && wait "$service_pid" 2>/dev/null
service_pid=
[[ -S "$socket" ]] || { echo "FAILED: no socket left behind to test with"; failures=$((failures + 1)); }
expect "a stale socket" "$own"

((failures == 0)) || exit 1
echo "launcher attach: all cases passed"
