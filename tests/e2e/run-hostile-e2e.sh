#!/usr/bin/env bash
# The real benchtalk under Xvfb on the hostile stand-in library, one SCENARIO a run:
#   sigterm-flood          SIGTERMs, each after the last was taken, while READ waits in a
#                          library call that does not return for seconds: the second ends the
#                          process at once, by SIGTERM
#   sigterm-during-call    one SIGTERM while READ waits: honoured when the call returns, every
#                          session closed, exit 0
#   sighup-during-call     the same with SIGHUP, as when the terminal closes
#   close-while-searching  WM_DELETE_WINDOW while 30 slow instruments are searched: the window
#                          was shown before the search ended, and the close ends it between
#                          two instruments, closing what was opened
#   planted-library        started from a folder holding a libvisa.so, with no LD_LIBRARY_PATH:
#                          that library is never loaded
#   thread-left-running    a library thread still running at exit: three closes, each exit 0
#   broken-pipe            READ raises SIGPIPE inside the library: named, then a normal close
#   library-takes-sigterm  a library that sets its own SIGTERM handler, or ignores SIGTERM,
#                          when loaded: SIGTERM still closes every session, exit 0
#   window-while-blocked   a library 3 s in loading, or in viOpenDefaultRM: the window is
#                          shown and painted (not black) meanwhile, then searches and closes
#   close-twice-in-a-call  two closes while READ waits in the library: the second ends the
#                          process at once
# usage: run-hostile-e2e.sh SCENARIO BENCHTALK HOSTILE-LIBRARY-DIR SEND-WM-DELETE [GRAB-SCREEN]
set -euo pipefail

if [ -z "${BENCHTALK_E2E_XVFB:-}" ]; then
    exec env BENCHTALK_E2E_XVFB=1 xvfb-run -a -s "-screen 0 640x480x24" bash "$0" "$@"
fi

scenario=$1 app=$2 hostile_dir=$3 send_wm_delete=$4 grab_screen=${5:-}
run_name=$scenario
source "$(dirname "$0")/e2e-common.sh"

find_window() {
    timeout "$(left)" xdotool search --sync --onlyvisible --name '^Demo$' |
        head -n 1
}

# Closes in order: every slot opened, then the resource manager, each once.
check_closes() {
    local slots expected closes
    slots=$(sed -n 's/^viOpen .* out=\([0-9]*\) .*/\1/p' "$log")
    expected=$(printf '%s\n1' "$slots")
    closes=$(sed -n 's/^viClose vi=\([0-9]*\) .*/\1/p' "$log")
    [ "$closes" = "$expected" ] ||
        fail "closes were [$(echo $closes)], expected slots then manager [$(echo $expected)]"
}

# The app's state letter (Z once it has ended), and whether a SIGTERM sent to it waits to be
# taken (bit 15 of the process's pending set).
app_state() { awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null || true; }
sigterm_pending() {
    local pending
    pending=$(sed -n 's/^ShdPnd:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null) || return 1
    [ -n "$pending" ] && (((16#$pending >> 14) & 1))
}

start() {
    env "$@" BENCHTALK_SIM_LOG="$log" QT_QPA_PLATFORM=xcb "$app" 2>"$work/stderr" &
    pid=$!
}

case $scenario in
sigterm-flood | sigterm-during-call | sighup-during-call)
    start LD_LIBRARY_PATH="$hostile_dir" BENCHTALK_HOSTILE=read_blocks_after_discovery \
        BENCHTALK_HOSTILE_DELAY_MS=4000
    window=$(find_window) || fail "no visible window named Demo"
    wait_for_calls '^viVScanf ' 1
    xdotool mousemove --window "$window" 336 384 click 1 # READ at 288,368, 97 x 33
    sleep 0.5                                            # READ is now inside the library
    if [ "$scenario" = sigterm-flood ]; then
        # Ordinary signals do not queue: SIGTERMs sent before the app took the first are one
        # request. Each goes once the one before it was taken, so they are separate requests,
        # as from a user pressing Ctrl+C again; the second must end the app.
        sent=0
        for _ in $(seq 300); do
            [ "$(app_state)" = Z ] && break
            check_limit "sent SIGTERM $sent times"
            kill -TERM "$pid" 2>/dev/null || break
            sent=$((sent + 1))
            for _ in $(seq 200); do sigterm_pending || break; sleep 0.01; done
        done
        wait_for_exit 20 # well before the library call returns
        [ "$status" -eq 143 ] || fail "exit code $status, not 143 (SIGTERM), after $sent SIGTERMs"
        [ "$sent" -ge 2 ] || fail "ended by the first SIGTERM, not the second"
        [ "$(calls '^viVScanf ')" -eq 1 ] || fail "the blocked READ returned before the end"
    else
        kill "-$([ "$scenario" = sighup-during-call ] && echo HUP || echo TERM)" "$pid"
        sleep 1
        kill -0 "$pid" 2>/dev/null || fail "ended before the library call returned"
        wait_for_exit "$patience_tenths"
        [ "$status" -eq 0 ] || fail "exit code $status"
        check_closes
    fi
    ;;
close-while-searching)
    start LD_LIBRARY_PATH="$hostile_dir" BENCHTALK_HOSTILE=slow_instruments \
        BENCHTALK_HOSTILE_INSTRUMENTS=30 BENCHTALK_HOSTILE_DELAY_MS=200
    window=$(find_window) || fail "no visible window named Demo"
    [ "$(calls '^viVScanf ')" -lt 30 ] || fail "the window appeared only after the search"
    wait_for_calls '^viVScanf ' 3
    "$send_wm_delete" "$window" || fail "WM_DELETE_WINDOW not sent"
    wait_for_exit 30 # a few instruments' time, not the rest of the search
    [ "$status" -eq 0 ] || fail "exit code $status"
    [ "$(calls '^viOpen ')" -lt 30 ] || fail "the search went on to the end"
    check_closes
    ;;
planted-library)
    mkdir "$work/planted"
    cp -L "$hostile_dir/libvisa.so" "$work/planted/libvisa.so"
    cd "$work/planted"
    start -u LD_LIBRARY_PATH
    find_window >/dev/null || fail "no visible window named Demo"
    kill -TERM "$pid"
    wait_for_exit "$patience_tenths"
    [ "$status" -eq 0 ] || fail "exit code $status"
    [ ! -s "$log" ] || fail "the libvisa.so in the working folder was loaded"
    ;;
thread-left-running)
    for _ in 1 2 3; do
        : >"$log"
        start LD_LIBRARY_PATH="$hostile_dir/lingering"
        window=$(find_window) || fail "no visible window named Demo"
        wait_for_calls '^viVScanf ' 1
        "$send_wm_delete" "$window" || fail "WM_DELETE_WINDOW not sent"
        wait_for_exit "$patience_tenths"
        [ "$status" -eq 0 ] || fail "exit code $status"
        check_closes
    done
    ;;
broken-pipe)
    start LD_LIBRARY_PATH="$hostile_dir" BENCHTALK_HOSTILE=broken_pipe_on_read
    window=$(find_window) || fail "no visible window named Demo"
    wait_for_calls '^viVScanf ' 1
    xdotool mousemove --window "$window" 336 384 click 1 # READ
    wait_for_calls '^viVScanf .*status=VI_ERROR_IO' 1
    sleep 0.3
    kill -0 "$pid" 2>/dev/null || fail "ended by the library's broken pipe"
    "$send_wm_delete" "$window" || fail "WM_DELETE_WINDOW not sent"
    wait_for_exit "$patience_tenths"
    [ "$status" -eq 0 ] || fail "exit code $status"
    check_closes
    ;;
library-takes-sigterm)
    for hostile_case in own_sigterm_handler_at_load ignores_sigterm_at_load; do
        : >"$log"
        run_name="$scenario, $hostile_case"
        start LD_LIBRARY_PATH="$hostile_dir" BENCHTALK_HOSTILE=$hostile_case
        find_window >/dev/null || fail "no visible window named Demo"
        wait_for_calls '^viVScanf ' 2
        sleep 0.3 # the window's handlers are set once the library has loaded
        kill -TERM "$pid"
        wait_for_exit "$patience_tenths"
        [ "$status" -eq 0 ] || fail "exit code $status"
        check_closes
    done
    ;;
window-while-blocked)
    for hostile_case in slow_to_load resource_manager_blocks; do
        : >"$log"
        run_name="$scenario, $hostile_case"
        start LD_LIBRARY_PATH="$hostile_dir" BENCHTALK_HOSTILE=$hostile_case
        window=$(find_window) || fail "no visible window named Demo"
        sleep 0.5 # its first paint
        [ "$(calls '^viOpenDefaultRM ')" -eq 0 ] || fail "the library returned before the check"
        eval "$(xdotool getwindowgeometry --shell "$window")"
        brightness=$("$grab_screen" --brightness "$X" "$Y" "$WIDTH" "$HEIGHT")
        [ "$brightness" -gt 100 ] || fail "the window is dark ($brightness of 255) while the library blocks"
        wait_for_calls '^viVScanf ' 2
        "$send_wm_delete" "$window" || fail "WM_DELETE_WINDOW not sent"
        wait_for_exit "$patience_tenths"
        [ "$status" -eq 0 ] || fail "exit code $status"
        check_closes
    done
    ;;
close-twice-in-a-call)
    start LD_LIBRARY_PATH="$hostile_dir" BENCHTALK_HOSTILE=read_blocks_after_discovery \
        BENCHTALK_HOSTILE_DELAY_MS=4000
    window=$(find_window) || fail "no visible window named Demo"
    wait_for_calls '^viVScanf ' 1
    xdotool mousemove --window "$window" 336 384 click 1 # READ
    sleep 0.5
    "$send_wm_delete" "$window" || fail "WM_DELETE_WINDOW not sent"
    sleep 0.3
    kill -0 "$pid" 2>/dev/null || fail "the first close ended the process"
    "$send_wm_delete" "$window" || fail "the second WM_DELETE_WINDOW not sent"
    wait_for_exit 20 # well before the library call returns
    [ "$status" -ne 0 ] || fail "exit code 0 without the sessions released"
    [ "$(calls '^viVScanf ')" -eq 1 ] || fail "the blocked READ returned before the end"
    ;;
*) fail "unknown scenario" ;;
esac
echo "ok ($scenario)"
