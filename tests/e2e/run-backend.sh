#!/usr/bin/env bash
# The real benchtalk under Xvfb with no VISA library to load: it must fall back on its own VISA
# library beside it, by the absolute path from its own folder, and say so on stderr. Started
# from an unrelated folder, so a path taken relative to the current folder would fail.
# usage: run-backend.sh BENCHTALK
set -euo pipefail

if [ -z "${BENCHTALK_E2E_XVFB:-}" ]; then
    exec env BENCHTALK_E2E_XVFB=1 xvfb-run -a -s "-screen 0 640x480x24" bash "$0" "$@"
fi

app=$1
run_name=backend
source "$(dirname "$0")/e2e-common.sh"

cd "$work"
env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=xcb "$app" 2>"$work/stderr" &
pid=$!
timeout "$(left)" xdotool search --sync --onlyvisible --name '^Demo$' >/dev/null ||
    fail "no visible window named Demo"

backend=$(awk '$6 ~ /libbenchtalk-visa\.so$/ { print $6; exit }' "/proc/$pid/maps")
[ -n "$backend" ] || fail "BenchTalk's VISA library is not loaded"
[[ $backend == /* ]] || fail "the backend was loaded by a relative path: $backend"
grep -q 'using the built-in VISA library' "$work/stderr" || fail "stderr does not say so"

kill -TERM "$pid"
wait_for_exit "$patience_tenths"
[ "$status" -eq 0 ] || fail "exit code $status"
echo "ok (backend): $backend"
