#!/usr/bin/env bash
# The real benchtalk with nowhere to show its window: with no display named for the platforms
# Qt would try, it must say so, name xvfb-run, and exit 1 before Qt is asked for a window
# (Qt itself would abort with advice to reinstall). A platform that needs no display, asked for
# by QT_QPA_PLATFORM or -platform, must still start it, on the simulated library.
# usage: run-no-display.sh BENCHTALK SIMVISA-DIR
set -euo pipefail

app=$1
simvisa_dir=$2
run_name=no-display
source "$(dirname "$0")/e2e-common.sh"

# Nothing of the caller's display may reach the app.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
advice="benchtalk: no display to show the window on (%s is not set);"
advice+=" on a virtual one: xvfb-run -a $app"

# split_asked "NAME=value -option word": the variables into `environment`, the rest into
# `arguments`.
split_asked() {
    local word words
    read -r -a words <<<"$1"
    environment=() arguments=()
    for word in "${words[@]}"; do
        if [[ $word == *=* ]]; then environment+=("$word"); else arguments+=("$word"); fi
    done
}

# case: what the environment and command line ask for | the variable the message names
refused=(
    "|DISPLAY"
    "QT_QPA_PLATFORM=xcb|DISPLAY"
    "QT_QPA_PLATFORM=wayland;xcb|DISPLAY"
    "QT_QPA_PLATFORM=wayland-egl|WAYLAND_DISPLAY"
    "WAYLAND_DISPLAY=wayland-0 QT_QPA_PLATFORM=xcb|DISPLAY"
    "-platform xcb|DISPLAY"
)
for case in "${refused[@]}"; do
    asked=${case%|*}
    split_asked "$asked"
    status=0
    env "${environment[@]}" "$app" "${arguments[@]}" >"$work/stdout" 2>"$work/stderr" || status=$?
    [ "$status" -eq 1 ] || fail "[$asked]: exit $status, not 1"
    # shellcheck disable=SC2059 # the advice is the format
    expected=$(printf "$advice" "${case#*|}")
    [ "$(cat "$work/stderr")" = "$expected" ] ||
        fail "[$asked]: stderr is \"$(cat "$work/stderr")\", not \"$expected\""
    [ ! -s "$work/stdout" ] || fail "[$asked]: wrote to stdout: $(cat "$work/stdout")"
done

# Platforms that draw without a display start the window: its search reaches the simulated
# library, and SIGTERM closes it cleanly.
started=(
    "QT_QPA_PLATFORM=offscreen"
    "QT_QPA_PLATFORM=xcb;offscreen"
    "-platform minimal"
    "QT_QPA_PLATFORM=xcb -platform offscreen"
)
for asked in "${started[@]}"; do
    split_asked "$asked"
    : >"$log"
    env "${environment[@]}" LD_LIBRARY_PATH="$simvisa_dir" BENCHTALK_SIM_LOG="$log" \
        "$app" "${arguments[@]}" 2>"$work/stderr" &
    pid=$!
    wait_for_calls '^viFindRsrc .*status=VI_SUCCESS' 1
    kill -TERM "$pid"
    wait_for_exit "$patience_tenths"
    [ "$status" -eq 0 ] || fail "[$asked]: exit $status after SIGTERM"
    pid=
done
echo "ok (no-display): ${#refused[@]} refused with the advice," \
    "${#started[@]} started without a display"
