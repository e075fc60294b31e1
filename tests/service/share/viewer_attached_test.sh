#!/usr/bin/env bash
# The unmodified viewer attached to the service, both on the simulated sensor:
# the service owns the sensor (the preload, a noisy lively scene) and shares
# its sub-pages on a socket; the viewer's preload follows that socket
# (CALVENDRA_SIM_LIVE). A tap in the viewer copies its frame record and
# temperatures at every present; a witness subscribes to the socket and curl
# to the service's event stream. Then:
#   - every frame the viewer read is one the service sent, none twice, in
#     order, and its temperatures are the service's own, bit for bit;
#   - the service restarted mid-run: the viewer keeps running while it is
#     away (its transfers fail), and follows the new service when it is back;
#   - the socket (mode 0660, group daemon) refuses nobody, and lets nobody in
#     once in the group.
#   viewer_attached_test.sh VIEWER PRELOAD SERVICE TAP WITNESS SHARE_CHECK TOP_OF_TREE
set -uo pipefail

viewer=$1 preload=$2 service=$3 tap=$4 witness=$5 share_check=$6 top=$7
work=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/../lib/x11.sh"
x11_fail_logs=('*.out' '*.err' 'compare.txt')
require_tools Xvfb xdotool curl setpriv nm

service_pid=
helper_pids=()
# Only what this script started, each by its pid.
cleanup() {
    local pid
    for pid in "$service_pid" "${helper_pids[@]}"; do
        [[ -n "$pid" ]] || continue
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    x11_cleanup
}
trap cleanup EXIT

socket="$work/share.sock"
# nobody must reach the socket for the socket's own mode to decide.
chmod 0711 "$work"
cat >"$work/service.toml" <<EOF
[share]
path = "$socket"
mode = 0o660
group = "daemon"
EOF

# The header is 1704 bytes; the first records follow it.
has_records() { (($(stat -c %s "$1" 2>/dev/null || echo 0) > 1704)); }

# start_service RUN: the service on the simulated sensor, its witness and its
# event stream. Waits until the witness has the header.
start_service() {
    local run=$1
    LD_PRELOAD="$preload" CALVENDRA_SIM_SCENE=lively CALVENDRA_SIM_NOISE=3 CALVENDRA_SIM_SEED=$run \
        CALVENDRA_SIM_REFRESH=7 "$service" --config "$work/service.toml" --port 0 \
        >"$work/service$run.out" 2>"$work/service$run.err" &
    service_pid=$!
    wait_for 20 grep -q 'serving http://' "$work/service$run.out" || fail "service $run did not start"
    local port
    port=$(sed -n 's|.*serving http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/service$run.out")
    curl -sN "http://127.0.0.1:$port/stream?raw=1" >"$work/events$run.txt" 2>/dev/null &
    helper_pids+=($!)
    "$witness" record "$socket" "$work/records$run.cvrec" 2>"$work/witness$run.err" &
    helper_pids+=($!)
    wait_for 20 has_records "$work/records$run.cvrec" ||
        fail "run $run: the witness got no records"
    wait_for 20 test -s "$work/events$run.txt" || fail "run $run: no event stream"
}

stop_service() {
    kill -TERM "$service_pid"
    wait "$service_pid" || fail "the service ended with status $? on SIGTERM"
    service_pid=
}

start_xvfb || fail "Xvfb did not start"
start_service 1

# Permissions: the check connects and reads the header, as the live source does.
setpriv --reuid=nobody --regid=nogroup --clear-groups "$share_check" "$socket" 2>"$work/nobody.err" &&
    fail "nobody was let in to a socket of mode 0660, group daemon"
grep -q 'Permission denied' "$work/nobody.err" || fail "nobody refused for another reason: $(cat "$work/nobody.err")"
setpriv --reuid=nobody --regid=nogroup --groups="$(getent group daemon | cut -d: -f3)" \
    "$share_check" "$socket" 2>"$work/member.err" || fail "a member of the group was refused: $(cat "$work/member.err")"
echo "ok: the socket refuses nobody and lets the group in"

frame_offset=$(nm -C "$viewer" | sed -n 's/^\([0-9a-f]*\) [bBdD] (anonymous namespace)::frame$/\1/p')
to_offset=$(nm -C "$viewer" | sed -n 's/^\([0-9a-f]*\) [bBdD] (anonymous namespace)::mlx90640To$/\1/p')
[[ -n "$frame_offset" && -n "$to_offset" ]] || fail "no frame or temperature array in the viewer's symbols"
spawn_viewer viewer "$top" env CALVENDRA_SIM_LIVE="$socket" CALVENDRA_TAP_FILE="$work/tap.bin" \
    CALVENDRA_TAP_FRAME="$frame_offset" CALVENDRA_TAP_TO="$to_offset" LD_PRELOAD="$tap:$preload" "$viewer"
wait_for 60 find_window || fail "no window titled Calvendra"
sleep 3

# The service goes away: the viewer keeps running, its transfers refused.
stop_service
sleep 1.5
viewer_running || fail "the viewer died while the service was away"

start_service 2
# The viewer's source says so each time it follows a service.
following_again() { (($(grep -c 'following the service' "$work/viewer.err") >= 2)); }
wait_for 20 following_again || fail "the viewer did not follow the service started anew"
sleep 2
quit_with_escape viewer 30
stop_service
# Standard output reaches the file when the viewer ends.
grep -q 'I2C Read Error!' "$work/viewer.out" || fail "the viewer's transfers did not fail while the service was away"
echo "ok: the viewer ran on while the service was away, its transfers refused"

"$witness" compare "$work/tap.bin" 20 "$work/records1.cvrec" "$work/events1.txt" \
    "$work/records2.cvrec" "$work/events2.txt" >"$work/compare.txt"
status=$?
cat "$work/compare.txt"
((status == 0)) || fail "the viewer's frames and temperatures differ from the service's"
echo "ok: every frame the viewer showed was the service's, once, with the service's temperatures"
