#!/usr/bin/env bash
# The unmodified viewer on the simulated sensor under a private Xvfb, with
# viewer_probe.so counting its SDL objects, presents and frame reads.
#   viewer_run_test.sh long-run VIEWER SIM_PRELOAD PROBE TOP SECONDS SANITIZED
#     bus timing off for SECONDS: thousands of passes, every pass's SDL objects
#     released, no leak (LeakSanitizer when SANITIZED is 1) and, in the normal
#     build, no growth of resident memory after warm-up.
#   viewer_run_test.sh bus-faults VIEWER SIM_PRELOAD PROBE TOP
#     every third transfer refused at each register the library uses, then all
#     transfers refused for a window: the viewer keeps drawing, keeps running
#     and reads frames again once the bus works.
set -uo pipefail

mode=$1 viewer=$2 sim_preload=$3 probe=$4 top=$5
work=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/../lib/x11.sh"
trap x11_cleanup EXIT
x11_fail_logs+=('*.report')
x11_fail_lines=12
require_tools Xvfb xdotool

# start_viewer NAME [VAR=value...]. The simulated sensor's own statistics stay
# off: it would record every transfer, and its memory would grow.
start_viewer() {
    local name=$1
    shift
    spawn_viewer "$name" "$top" env "$@" CALVENDRA_PROBE_REPORT="$work/$name.report" \
        LD_PRELOAD="$probe:$sim_preload" "$viewer"
    wait_for 60 find_window || fail "$name: no window titled Calvendra"
}

resident_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$viewer_pid/status"; }

# value FILE KEY [FIELD]: a counter from a report or stats file.
value() { awk -v key="$2" -v field="${3:-2}" '$1 == key {print $field}' "$1"; }

# Every texture and caption surface the viewer made was released again, and
# never more were alive at once than one pass makes.
check_objects_released() {
    local name=$1 report="$work/$1.report"
    [[ -s "$report" ]] || fail "$name: no probe report"
    local made released most
    read -r made released most < <(echo "$(value "$report" textures_made)" \
        "$(value "$report" textures_released)" "$(value "$report" most_live_textures)")
    ((made > 0 && made == released)) || fail "$name: $made textures made, $released released"
    ((most <= 4)) || fail "$name: $most textures alive at once (a pass makes 4)"
    read -r made released most < <(echo "$(value "$report" surfaces_made)" \
        "$(value "$report" surfaces_released)" "$(value "$report" most_live_surfaces)")
    ((made == released)) || fail "$name: $made caption surfaces made, $released released"
    ((most <= 2)) || fail "$name: $most caption surfaces alive at once (a pass makes 2)"
    echo "ok: $name: every texture and caption surface released"
}

start_xvfb || fail "Xvfb did not start"

long_run() {
    local seconds=$1 sanitized=$2 warm_up=10
    # The sanitizer's quarantine holds freed memory back on purpose, so only
    # the normal build's resident size says anything about growth.
    start_viewer long CALVENDRA_SIM_BUS_HZ=0
    sleep "$warm_up"
    viewer_running || fail "long: the viewer died during warm-up"
    local rss_warm
    rss_warm=$(resident_kb)
    sleep $((seconds - warm_up))
    local rss_end
    rss_end=$(resident_kb)
    quit_with_escape long 120
    local passes
    passes=$(value "$work/long.report" pixel_reads)
    ((passes >= 1500)) || fail "long: only ${passes:-no} passes read a frame"
    check_objects_released long
    echo "ok: $passes passes; resident ${rss_warm} kB after warm-up, ${rss_end} kB at the end"
    if ((!sanitized)); then
        # Allocator and driver caches settle within the warm-up; a leak of even
        # 100 bytes a pass would add over 300 kB here.
        ((rss_end - rss_warm <= 256)) ||
            fail "long: resident memory grew by $((rss_end - rss_warm)) kB over $passes passes"
    fi
}

# Every third transfer to one register refused (every second would always hit
# the clearing write after a good poll at 0x8000): the status register (polls and
# the clearing write), pixel RAM, auxiliary RAM, control register 1 (start-up
# setters and the per-pass read) and the EEPROM (start-up dump).
faults_at_every_position() {
    local entry
    # ADDRESS:N refuses every Nth transfer there; the EEPROM is read only once.
    for entry in 0x8000:3 0x0400:3 0x0700:3 0x800D:3 0x2400:1; do
        local address=${entry%:*} every=${entry#*:}
        local name=refuse-$address
        start_viewer "$name" CALVENDRA_SIM_FAULTS="refuse-at=$address,refuse-every=$every"
        sleep 4
        quit_with_escape "$name" 120
        grep -q '^I2C \(Read\|Write\) Error!$' "$work/$name.out" ||
            fail "$name: no transfer was refused"
        local presents reads
        presents=$(value "$work/$name.report" presents)
        reads=$(value "$work/$name.report" pixel_reads)
        ((presents >= 60)) || fail "$name: only $presents frames drawn in 4 s"
        ((reads >= 20)) || fail "$name: only $reads frames read in 4 s"
        check_objects_released "$name"
        echo "ok: $name: $presents frames drawn, $reads read"
    done
}

# All transfers refused from 3 s to 6 s after start-up.
recovery_after_fault_window() {
    local name=window
    start_viewer "$name" CALVENDRA_PROBE_FAULT_WINDOW=3+3
    sleep 9
    quit_with_escape "$name" 120
    local report="$work/$name.report"
    local drawn_during read_before read_after refused
    drawn_during=$(value "$report" presents 3)
    read_before=$(value "$report" pixel_reads 2)
    read_after=$(value "$report" pixel_reads 4)
    refused=$(value "$report" refused)
    ((read_before > 0)) || fail "$name: no frame read before the faults"
    ((refused > 0)) || fail "$name: no transfer refused in the window"
    ((drawn_during >= 90)) || fail "$name: only $drawn_during frames drawn while the bus failed"
    ((read_after >= 60)) || fail "$name: only $read_after frames read after the bus recovered"
    echo "ok: $name: $drawn_during frames drawn during the faults, $read_after read after"
}

case $mode in
    long-run) long_run "$6" "$7" ;;
    bus-faults)
        faults_at_every_position
        recovery_after_fault_window
        ;;
    *) fail "unknown mode $mode" ;;
esac
echo "PASS: $mode"
