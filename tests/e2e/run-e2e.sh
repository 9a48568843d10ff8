#!/usr/bin/env bash
# The real benchtalk under Xvfb on the simulated library's three default instruments: SEND and
# READ clicked with xdotool, then the run ended by ENDING (close: WM_DELETE_WINDOW, as a window
# manager sends it; sigterm: SIGTERM to the process). Checks the exit code, that READ showed
# the identity and that every session was released once, in order; leaves e2e-ENDING.png.
# usage: run-e2e.sh ENDING BENCHTALK SIMVISA-DIR SEND-WM-DELETE GRAB-SCREEN OUT-DIR
set -euo pipefail

if [ -z "${BENCHTALK_E2E_XVFB:-}" ]; then
    # xvfb-run needs xauth; -a picks a free display number.
    exec env BENCHTALK_E2E_XVFB=1 xvfb-run -a -s "-screen 0 640x480x24" bash "$0" "$@"
fi

ending=$1 app=$2 simdir=$3 send_wm_delete=$4 grab_screen=$5 outdir=$6
run_name=$ending
source "$(dirname "$0")/e2e-common.sh"

BENCHTALK_SIM_LOG=$log LD_LIBRARY_PATH=$simdir QT_QPA_PLATFORM=xcb "$app" 2>"$work/stderr" &
pid=$!

window=$(timeout "$(left)" xdotool search --sync --onlyvisible --name '^Demo$' | head -n 1) ||
    fail "no visible window named Demo"

# The window shows first and searches after; SEND "*IDN?" and READ on the first, selected
# one once discovery has read the three identities. The click comes after the step that made
# the last read, so the list is complete by then.
# A position inside the window: with no window manager it has no frame.
wait_for_calls '^viVScanf ' 3
xdotool mousemove --window "$window" 112 384 click 1 # SEND at 64,368, 97 x 33
wait_for_calls '^viVPrintf ' 4
# READ at 288,368, 97 x 33, once SEND's call has returned
click_until_calls '^viVScanf ' 4 xdotool mousemove --window "$window" 336 384 click 1
sleep 0.3 # the repaint after READ, before the picture
"$grab_screen" "$outdir/e2e-$ending.png" || fail "no screenshot"

# A VISA library loaded, so the built-in USB backend, libusb and libudev must not have.
if grep -E 'libbenchtalk-(visa|usbtmc)|libusb-1\.0|libudev' "/proc/$pid/maps" >"$work/usb-maps"; then
    fail "loaded the USB backend beside a VISA library: $(awk '{ print $6 }' "$work/usb-maps" | sort -u)"
fi

case $ending in
close) "$send_wm_delete" "$window" || fail "WM_DELETE_WINDOW not sent" ;;
sigterm) kill -TERM "$pid" ;;
*) fail "unknown ending" ;;
esac

wait_for_exit "$patience_tenths"
[ "$status" -eq 0 ] || fail "exit code $status"

check_first_instrument_run
echo "ok ($ending): exit 0, sessions $(echo $slots) and manager $rm_session closed once"
