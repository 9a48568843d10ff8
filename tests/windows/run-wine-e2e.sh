#!/usr/bin/env bash
# The real benchtalk.exe under wine on Xvfb, on the Windows platform plugin. SCENARIO:
#   bench    with the stand-in VISA32.DLL beside it: discovery, SEND "*IDN?" and READ on the
#            first instrument clicked with xdotool, the window checked in a screenshot, then
#            closed with Alt+F4; every session released once, in order (the call log).
#   missing  with a VISA32.DLL beside it that lacks an operation: the list names it.
#   none     FOLDER/bin/benchtalk.exe as installed, with no VISA library: the list says so.
# Leaves wine-SCENARIO.png in OUT-DIR.
# usage: run-wine-e2e.sh bench|missing BENCHTALK.EXE VISA32.DLL OUT-DIR
#        run-wine-e2e.sh none INSTALL-FOLDER OUT-DIR
set -euo pipefail

# On the X server the run was given (scripts/test-windows starts one for the whole prefix),
# else on one of its own. Wine centres the window, so the screen is large enough to hold it.
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
scenario=$1
run_name=wine-$scenario
source "$here/../e2e/e2e-common.sh"

case $scenario in
bench | missing)
    outdir=$4
    mkdir "$work/run"
    cp "$2" "$work/run/benchtalk.exe"
    cp "$3" "$work/run/VISA32.DLL"
    app=$work/run/benchtalk.exe
    ;;
none)
    outdir=$3
    app=$2/bin/benchtalk.exe
    # Only what the installed folder holds: no Qt from the build.
    unset WINEPATH
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac

# The stand-in reads the log's path through wine, where / is the root of drive Z:.
(cd "$(dirname "$app")" && BENCHTALK_SIM_LOG=$log exec wine "$app") >"$work/stderr" 2>&1 &
pid=$!

window=$(timeout $((patience_tenths / 10)) xdotool search --sync --onlyvisible --name '^Demo$' |
    head -n 1) || fail "no visible window named Demo"
# Wine draws the frame of a window it leaves unmanaged itself: a border of equal width on the
# sides and at the bottom, the caption above. Inside it, the client area is the window's size.
eval "$(xdotool getwindowgeometry --shell "$window")"
border=$(((WIDTH - 537) / 2))
caption=$((HEIGHT - 424 - border))
[ "$border" -ge 0 ] && [ $((WIDTH - 2 * border)) -eq 537 ] && [ "$caption" -ge "$border" ] ||
    fail "the window is ${WIDTH}x${HEIGHT}: no client area of 537x424 in it"
client_x=$((X + border)) client_y=$((Y + caption))
click() { xdotool mousemove --window "$window" $((border + $1)) $((caption + $2)) click 1; }

# The window paints after the step the log shows, on a busy machine a while after; the pointer
# is moved off it so no hover highlight covers a caption.
picture() { # picture [check_window_picture.py options...]
    xdotool mousemove 0 0
    local attempt
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        sleep 0.5
        xwd -root -silent >"$work/screen.xwd" || fail "no screen dump"
        /usr/bin/python3 "$here/check_window_picture.py" "$work/screen.xwd" "$client_x" \
            "$client_y" "$outdir/$run_name.png" "$@" >"$work/picture.txt" 2>&1 && return 0
    done
    cat "$work/picture.txt" >&2
    fail "the window does not look right: $outdir/$run_name.png"
}

close_window() {
    # Looked up again: wine may have replaced the X window it showed first.
    window=$(xdotool search --onlyvisible --name '^Demo$' | head -n 1) || fail "the window is gone"
    xdotool windowfocus --sync "$window" key alt+F4
    wait_for_exit "$patience_tenths"
    [ "$status" -eq 0 ] || fail "exit code $status"
}

case $scenario in
bench)
    # Discovery has read the three identities before the click, so the list is complete.
    wait_for_calls '^viVScanf ' 3
    click 112 384 # SEND at 64,368, 97 x 33
    wait_for_calls '^viVPrintf ' 4
    click_until_calls '^viVScanf ' 4 click 336 384 # READ at 288,368, 97 x 33, after SEND's return
    # Not the command box's "*IDN?": too short for OCR to read reliably; the call log shows
    # that SEND wrote it.
    picture --typed --text SEND --text READ --text CMD --text Return \
        --text 'Brightbench Labs' --text 'Power Supply'
    close_window

    check_first_instrument_run
    echo "ok ($run_name): exit 0, sessions $(echo $slots) and manager $rm_session closed once"
    ;;
missing)
    picture --text 'No VISA library' --text viOpen
    close_window
    [ ! -s "$log" ] || fail "the incomplete library was called"
    grep -q 'viOpen' "$work/stderr" || fail "stderr does not name viOpen"
    echo "ok ($run_name): the window names the missing viOpen"
    ;;
none)
    picture --text 'No VISA library'
    close_window
    grep -q 'VISA32.DLL' "$work/stderr" || fail "stderr does not name VISA32.DLL"
    echo "ok ($run_name): the installed program says it has no VISA library"
    ;;
esac
