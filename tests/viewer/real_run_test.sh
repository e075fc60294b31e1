#!/usr/bin/env bash
# Runs the built viewer as a user would, with no sensor attached.
#   real_run_test.sh init-failure VIEWER
#     no usable video driver: SDL's error line, exit status 1, no bus traffic.
#   real_run_test.sh x11 VIEWER CLOSE_WINDOW TOP_OF_TREE OUTPUT_DIR
#     under a private Xvfb: the window, the bus error lines, Escape and window
#     close both exit 0; a screenshot goes to OUTPUT_DIR/viewer_screenshot.png.
set -uo pipefail

mode=$1
viewer=$2
# In the sanitizer build, address and undefined-behaviour errors still end the
# run. Leak checking is off here: at exit it reports the GL driver's and
# D-Bus's allocations, whose libraries SDL has unloaded by then, so they cannot
# be told apart or suppressed by name. The unit tests keep leak checking on.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
work=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/../lib/x11.sh"
trap x11_cleanup EXIT

count_bus_errors() { grep -c '^I2C Read Error!$' "$work/$1.out" 2>/dev/null || true; }
has_bus_errors() { (($(count_bus_errors "$1") > 0)); }
more_bus_errors() { (($(count_bus_errors "$1") > $2)); }
has_line() { grep -q "$2" "$work/$1.out"; }

init_failure() {
    SDL_VIDEODRIVER=no-such-driver "$viewer" >"$work/init.out" 2>"$work/init.err"
    local status=$?
    ((status == 1)) || fail "exit status $status, expected 1"
    grep -q 'SDL_Init() Failed: ' "$work/init.err" || fail "no SDL_Init() Failed line on the error log"
    [[ ! -s "$work/init.out" ]] || fail "output on stdout (bus traffic?)"
    echo "PASS: init failure exits 1 with one error line"
}

# Share of pure-blue pixels in a region of the screenshot, as an integer percentage.
blue_percent() {
    convert "$1" -crop "$2" +repage -fill white -opaque 'rgb(0,0,255)' -fill black +opaque white \
        -colorspace gray -format '%[fx:round(100*mean)]' info:
}

x11_runs() {
    local close_window=$1 top=$2 output=$3
    start_xvfb || fail "Xvfb did not start"

    # From the top of the tree, quit with Escape.
    spawn_viewer escape "$top" "$viewer"
    wait_for_window 60 find_any_window "first run"
    local geometry
    geometry=$(xwininfo -id "$window")
    grep -q 'Width: 240$' <<<"$geometry" && grep -q 'Height: 320$' <<<"$geometry" ||
        fail "window is not 240x320: $geometry"
    # Standard output to a file is block-buffered: the lines come in batches.
    wait_for 120 has_bus_errors escape || fail "no I2C Read Error! lines"
    local seen
    seen=$(count_bus_errors escape)
    wait_for 120 more_bus_errors escape "$seen" || fail "the viewer stopped reading the sensor"
    viewer_running || fail "the viewer died"
    screenshot "$output/viewer_screenshot.png"
    local image_blue min_blue max_blue
    image_blue=$(blue_percent "$output/viewer_screenshot.png" 240x280+0+0)
    min_blue=$(blue_percent "$output/viewer_screenshot.png" 100x30+0+290)
    max_blue=$(blue_percent "$output/viewer_screenshot.png" 100x30+140+290)
    ((image_blue == 0 && min_blue > 0 && max_blue > 0)) ||
        fail "screenshot: blue ${image_blue}% in the image, ${min_blue}% / ${max_blue}% in the caption corners"
    xdotool windowfocus "$window" && xdotool key Escape || fail "xdotool could not send Escape"
    reap_viewer 60 "the viewer did not exit"
    ((exit_status == 0)) || fail "exit status $exit_status after Escape"
    ! grep -q 'Failed' "$work/escape.err" || fail "SDL reported failures: $(head -n 3 "$work/escape.err")"
    echo "PASS: window 240x320, bus error lines, screenshot, Escape exits 0"

    # Where the font is missing, closing the window quits.
    mkdir "$work/no-font"
    spawn_viewer close "$work/no-font" "$viewer"
    wait_for_window 60 find_any_window "second run"
    wait_for 60 has_line close '^TTF_OpenFont: ' || fail "no TTF_OpenFont line without the font"
    "$close_window" "$window" || fail "could not send WM_DELETE_WINDOW"
    reap_viewer 60 "the viewer did not exit"
    ((exit_status == 0)) || fail "exit status $exit_status after the window was closed"
    echo "PASS: missing font reported, window close exits 0"
}

case "$mode" in
    init-failure) init_failure ;;
    x11) x11_runs "$3" "$4" "$5" ;;
    *) fail "unknown mode $mode" ;;
esac
