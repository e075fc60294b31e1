# Shared plumbing for the scripts that run the viewer under a private Xvfb:
# polling, the X server, the viewer process, its window, screenshots and
# cleanup. Source it after setting `work` to the script's scratch directory:
#
#   work=$(mktemp -d)
#   source "$(dirname "${BASH_SOURCE[0]}")/../lib/x11.sh"
#   trap x11_cleanup EXIT
#
# Only processes started through start_xvfb and spawn_viewer are ever ended,
# each by its pid. A script may define its own fail() after sourcing this;
# everything here reports through whichever fail() is defined.
# shellcheck shell=bash

: "${work:?set work to a scratch directory before sourcing x11.sh}"
xvfb_pid=
viewer_pid=
window=
exit_status=

# Logs that fail() shows, and how many of their last lines.
x11_fail_logs=('*.out' '*.err')
x11_fail_lines=5

fail() {
    echo "FAIL: $*"
    local pattern log
    for pattern in "${x11_fail_logs[@]}"; do
        for log in "$work"/$pattern; do
            [[ -s "$log" ]] || continue
            echo "--- $(basename "$log") (last lines)"
            tail -n "$x11_fail_lines" "$log"
        done
    done
    exit 1
}

# Polls a command every 0.2 s until it succeeds or the seconds run out.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

# Ends the viewer and the X server if they are still up, then removes $work.
x11_cleanup() {
    local pid
    for pid in "$viewer_pid" "$xvfb_pid"; do
        [[ -n "$pid" ]] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    viewer_pid=
    xvfb_pid=
    rm -rf "$work"
}

# Xvfb writes the display number it chose, and a newline, once it accepts
# connections.
display_reported() { [[ -s "$work/display" && -z "$(tail -c 1 "$work/display")" ]]; }

# A private X server on a display number Xvfb picks itself; exports DISPLAY.
# Fails when Xvfb has not started within 30 s; its log is $work/xvfb.err.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.err" 2>&1 &
    xvfb_pid=$!
    wait_for 30 display_reported || return 1
    DISPLAY=":$(head -n 1 "$work/display")"
    export DISPLAY
}

# Starts COMMAND in directory DIR in the background, logging to
# $work/NAME.out and $work/NAME.err.
#   spawn_viewer NAME DIR COMMAND...
spawn_viewer() {
    local name=$1 dir=$2
    shift 2
    (cd "$dir" && exec "$@") >"$work/$name.out" 2>"$work/$name.err" &
    viewer_pid=$!
    window=
}

# A child that has ended but is not yet reaped still answers kill -0.
viewer_running() {
    local state
    state=$(awk '{print $3}' "/proc/$viewer_pid/stat" 2>/dev/null)
    [[ -n "$state" && "$state" != Z ]]
}
viewer_exited() { ! viewer_running; }

# Sets window to the viewer's window titled Calvendra. find_any_window takes
# any window so titled on the private display, for a viewer whose window may
# belong to another pid than the one started (a launcher in front of it).
find_window() {
    window=$(timeout 5 xdotool search --pid "$viewer_pid" --name '^Calvendra$' 2>/dev/null | head -n 1)
    [[ -n "$window" ]]
}
find_any_window() {
    window=$(timeout 5 xdotool search --name '^Calvendra$' 2>/dev/null | head -n 1)
    [[ -n "$window" ]]
}

# Waits up to SECONDS for the viewer's window (found by FINDER, find_window
# or find_any_window), and fails at once, with the viewer's exit status, if it
# ends first: a viewer that died is not a window that is slow to come.
#   wait_for_window SECONDS FINDER WHAT
window_or_exit() { "$1" || viewer_exited; }
wait_for_window() {
    local seconds=$1 finder=$2 what=$3
    wait_for "$seconds" window_or_exit "$finder" ||
        fail "waited $seconds s for a window titled Calvendra ($what)"
    [[ -n "$window" ]] || "$finder" && return 0
    local status=0
    wait "$viewer_pid" || status=$?
    viewer_pid=
    fail "the viewer ended with status $status before its window appeared ($what)"
}

# Waits up to SECONDS for the viewer to end and reaps it; leaves its exit
# status in exit_status.
#   reap_viewer SECONDS MESSAGE_IF_IT_DOES_NOT_END
reap_viewer() {
    wait_for "$1" viewer_exited || fail "$2"
    exit_status=0
    wait "$viewer_pid" || exit_status=$?
    viewer_pid=
}

# Sends Escape to the viewer's window and expects it to end with status 0
# within SECONDS.
#   quit_with_escape NAME SECONDS
quit_with_escape() {
    local name=$1 seconds=$2
    viewer_running || fail "$name: the viewer died"
    xdotool windowfocus "$window" 2>/dev/null || true
    xdotool key --window "$window" Escape || fail "$name: xdotool could not send Escape"
    reap_viewer "$seconds" "$name: the viewer did not quit on Escape"
    ((exit_status == 0)) || fail "$name: exit status $exit_status after Escape"
}

# Saves the viewer's window as an image.
screenshot() { import -window "$window" "$1" || fail "no screenshot"; }

# Skips the script (status 77) when one of the tools is not installed.
require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || {
            echo "SKIP: $tool is not installed"
            exit 77
        }
    done
}
