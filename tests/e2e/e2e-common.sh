# What both end-to-end scripts share, sourced after they set `run_name`, `pid` being set once
# the app is started: a work folder with the call log, failing with the log and the app's
# stderr, and the waits.

work=$(mktemp -d)
log=$work/calls.log
touch "$log"
export XDG_RUNTIME_DIR=$work # Qt asks for one and warns without it

# However a run fails (a check, or a step that stops the script), its output is shown and its
# folder kept.
show_output() {
    echo "--- call log" >&2
    cat "$log" >&2
    echo "--- benchtalk stderr" >&2
    cat "$work/stderr" >&2 || true
    echo "--- kept in $work" >&2
}
ended() {
    local status=$?
    if [ "$status" -eq 0 ]; then
        rm -rf "$work"
        return
    fi
    [ -e "$work/failed" ] || { echo "FAIL ($run_name): exit $status" >&2 && show_output; }
}
trap ended EXIT

fail() {
    echo "FAIL ($run_name): $*" >&2
    show_output
    touch "$work/failed"
    exit 1
}

# Every wait polls and ends as soon as its condition holds; the cap is for a machine slowed by
# valgrind, a sanitizer or a full build beside it, not for the normal run.
patience_tenths=600

calls() { grep -c -- "$1" "$log" || true; }

# Polls the call log until PATTERN occurs COUNT times.
wait_for_calls() {
    local pattern=$1 count=$2
    for _ in $(seq "$patience_tenths"); do
        [ "$(calls "$pattern")" -ge "$count" ] && return 0
        sleep 0.1
    done
    fail "waited for $count lines matching '$pattern'"
}

# Waits at most TENTHS tenths of a second for the app to end; sets `status` to its exit code.
wait_for_exit() {
    local tenths=$1
    for _ in $(seq "$tenths"); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "still running $((tenths / 10)) s after the end was asked for"
    fi
    status=0
    wait "$pid" || status=$?
}
