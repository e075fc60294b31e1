#!/usr/bin/env bash
# The unmodified viewer on the simulated sensor (LD_PRELOAD), under a private
# Xvfb. A gradient scene, 45 C at sensor row 0 / column 0 down to 10 C at row
# 23 / column 31, must show hot in the top-right corner and cold bottom left,
# with the captions within a degree of the truth; under every fault the viewer
# keeps running and still quits with status 0 on Escape.
#   viewer_on_simulator_test.sh VIEWER PRELOAD CAPTION_READER TOP_OF_TREE OUTPUT_DIR
set -uo pipefail

viewer=$1 preload=$2 caption_reader=$3 top=$4 output=$5
work=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/../lib/x11.sh"
trap x11_cleanup EXIT
require_tools Xvfb xdotool import convert

# Passes so far, from the preload's counters (written on exit) -- or, while
# running, whether the process has been busy for a while.
start_viewer() {
    local name=$1
    shift
    spawn_viewer "$name" "$top" env "$@" CALVENDRA_SIM_STATS="$work/$name.stats" \
        LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}" "$viewer"
    wait_for 60 find_window || fail "$name: no window titled Calvendra"
}

# Mean colour of a region of the screenshot as "R G B" (0-255).
mean_rgb() {
    convert "$1" -crop "$2" +repage -resize '1x1!' -depth 8 txt:- |
        sed -n '2s/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}

# check_colour NAME GEOMETRY CONDITION: CONDITION is arithmetic on r, g, b.
check_colour() {
    local r g b
    read -r r g b < <(mean_rgb "$shot" "$2")
    [[ -n "$b" ]] || fail "could not read the colour of $1"
    (($3)) || fail "$1 ($2) is rgb($r,$g,$b), expected $3"
    echo "ok: $1 is rgb($r,$g,$b)"
}

start_xvfb || fail "Xvfb did not start"

# The scene where it belongs. The frame loop needs a few passes to fill both
# sub-pages; wait until the preload has served a good number of frames.
start_viewer gradient CALVENDRA_SIM_SCENE=gradient:45:10
sleep 3
viewer_running || fail "gradient: the viewer died"
shot="$output/emulator_viewer_gradient.png"
screenshot "$shot"
convert "$shot" "$work/shot.ppm" || fail "could not convert the screenshot"
check_colour "the hot corner (sensor row 0, column 0)" 16x16+212+8 'r > 200 && b > 200'
check_colour "the cold corner (sensor row 23, column 31)" 16x16+8+262 'b > 110 && r < 40 && g < 40'
check_colour "the middle (27.5 C, yellow)" 16x16+112+152 'r > 200 && g > 200 && b < 60'
check_colour "the top left (sensor row 23, column 0)" 16x16+8+8 'r > 200 && g > 200 && b < 60'
check_colour "the bottom right (sensor row 0, column 31)" 16x16+212+262 'r > 200 && g > 200 && b < 60'
read -r _ min_caption < <("$caption_reader" "$top/Source/Alibaba-PuHuiTi-Medium.ttf" "$work/shot.ppm" | grep '^min')
read -r _ max_caption < <("$caption_reader" "$top/Source/Alibaba-PuHuiTi-Medium.ttf" "$work/shot.ppm" | grep '^max')
[[ -n "$min_caption" && -n "$max_caption" ]] || fail "could not read the captions"
((min_caption >= 9 && min_caption <= 11)) || fail "Min caption $min_caption, truth 10"
((max_caption >= 44 && max_caption <= 46)) || fail "Max caption $max_caption, truth 45"
echo "ok: captions Min:$min_caption Max:$max_caption (truth 10 and 45)"
quit_with_escape gradient 60
grep -q '^transfer .* 0x0400 768 ' "$work/gradient.stats" || fail "the viewer read no frames from the simulated sensor"
[[ ! -s "$work/gradient.err" ]] || fail "gradient: unexpected messages: $(head -n 3 "$work/gradient.err")"

# The default scene: the hot mug at sensor row 19, column 26 (the gradient
# cannot tell a mirror about the other diagonal; this spot can).
start_viewer lively
sleep 2
viewer_running || fail "lively: the viewer died"
shot="$output/emulator_viewer_lively.png"
screenshot "$shot"
check_colour "the mug (sensor row 19, column 26)" 8x8+41+261 'r > 240 && g > 240 && b > 240'
check_colour "the ceiling above it (sensor row 19, column 1)" 8x8+41+11 'g > 200 && b < 100'
quit_with_escape lively 60

# Every fault leaves the viewer running; Escape still quits with status 0.
faults=(
    "absent:CALVENDRA_SIM_FAULTS=absent"
    "refuse-every-7:CALVENDRA_SIM_FAULTS=refuse-every=7"
    "status-refused-after-1s:CALVENDRA_SIM_FAULTS=refuse-at=0x8000,refuse-from=1"
    "invalid-pixel:CALVENDRA_SIM_FAULTS=invalid-pixel=3"
    "invalid-aux:CALVENDRA_SIM_FAULTS=invalid-aux=2"
    "data-ready-stall:CALVENDRA_SIM_FAULTS=stall=0.5+1.5"
    "eeprom-zeros:CALVENDRA_SIM_FAULTS=eeprom-zeros"
    "too-many-broken:CALVENDRA_SIM_BROKEN=1,3,5,7,9"
    "adjacent-deviating:CALVENDRA_SIM_OUTLIERS=100,101"
    "bad-configuration:CALVENDRA_SIM_SCENE=sunset"
)
for entry in "${faults[@]}"; do
    name=${entry%%:*}
    setting=${entry#*:}
    start_viewer "$name" "$setting"
    sleep 2.5
    viewer_running || fail "$name: the viewer died"
    quit_with_escape "$name" 60
    echo "ok: $name: the viewer ran and quit with status 0"
done
grep -q 'CALVENDRA_SIM_SCENE=sunset' "$work/bad-configuration.err" ||
    fail "a bad configuration was not reported"
grep -q '^I2C Read Error!$' "$work/absent.out" || fail "absent: no I2C Read Error! lines"
echo "PASS: scene, orientation, colours and captions; ${#faults[@]} faults survived"
