# What the end-to-end scripts share, sourced after they set `run_name`, `pid` being set once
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
    if [ "$status" -eq 0 ] && [ ! -e "$work/failed" ]; then
        rm -rf "$work"
        return
    fi
    [ -z "${pid:-}" ] || kill -KILL "$pid" 2>/dev/null || true # one a failed check left
    [ -e "$work/failed" ] && return
    echo "FAIL ($run_name): exit $status" >&2
    show_output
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
# The whole run's limit, set below ctest's TIMEOUT, so that a run too slow to end fails with its
# output rather than being killed without it. left: the seconds that remain (at least 1).
limit=${BENCHTALK_E2E_LIMIT:-50}
deadline=$((SECONDS + limit))
left() { echo $((deadline > SECONDS ? deadline - SECONDS : 1)); }
check_limit() {
    [ "$SECONDS" -lt "$deadline" ] || fail "not finished within $limit s, while it $1"
}

calls() { grep -c -- "$1" "$log" || true; }

# Polls the call log until PATTERN occurs COUNT times.
wait_for_calls() {
    local pattern=$1 count=$2
    for _ in $(seq "$patience_tenths"); do
        [ "$(calls "$pattern")" -ge "$count" ] && return 0
        check_limit "waited for $count lines matching '$pattern'"
        sleep 0.1
    done
    fail "waited for $count lines matching '$pattern'"
}

# Runs COMMAND (a click) until PATTERN occurs COUNT times in the call log. A button clicked
# right after another's call has logged its line may not be enabled again yet (the window
# enables it when that call has returned, a moment later, longer under valgrind or a full
# build beside it) and takes no click: the click is made again. Between clicks an accepted
# click's call has seconds to log its line, so no click is taken twice.
click_until_calls() {
    local pattern=$1 count=$2
    shift 2
    for _ in $(seq 12); do
        "$@"
        for _ in $(seq 50); do
            [ "$(calls "$pattern")" -ge "$count" ] && return 0
            check_limit "clicked until $count lines matching '$pattern'"
            sleep 0.1
        done
    done
    fail "clicked until $count lines matching '$pattern'"
}

# Waits at most TENTHS tenths of a second for the app to end; sets `status` to its exit code.
wait_for_exit() {
    local tenths=$1
    for _ in $(seq "$tenths"); do
        kill -0 "$pid" 2>/dev/null || break
        check_limit "waited for the app to end"
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "still running $((tenths / 10)) s after the end was asked for"
    fi
    status=0
    wait "$pid" || status=$?
}

hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }

# The call log of a run on the three simulated instruments where SEND and READ were pressed on
# the first: "*IDN?" went to it, its identity came back twice (discovery, READ), and every
# session was closed once, in order, the manager last.
check_first_instrument_run() {
    rm_session=$(sed -n 's/^viOpenDefaultRM out=\([0-9]*\) .*/\1/p' "$log")
    slots=$(sed -n 's/^viOpen .* out=\([0-9]*\) .*/\1/p' "$log")
    [ "$(echo "$slots" | wc -l)" -eq 3 ] || fail "expected three opened slots"
    local first_slot identity closes expected
    first_slot=$(echo "$slots" | head -n 1)
    grep -q "^viVPrintf vi=$first_slot .* data=$(hex $'*IDN?\n') " "$log" ||
        fail "SEND did not write *IDN? to the first instrument"
    identity=$(hex $'Brightbench Labs,BB-3400 Digital Multimeter,DMM0001,1.02\n')
    [ "$(grep -c "^viVScanf vi=$first_slot .* data=$identity status=VI_SUCCESS" "$log")" -eq 2 ] ||
        fail "READ did not bring the first instrument's identity"
    closes=$(sed -n 's/^viClose vi=\([0-9]*\) status=VI_SUCCESS$/\1/p' "$log")
    expected=$(printf '%s\n%s' "$slots" "$rm_session")
    [ "$closes" = "$expected" ] ||
        fail "closes were [$(echo $closes)], expected slots then manager [$(echo $expected)]"
    [ "$(grep -c '^viClose ' "$log")" -eq 4 ] || fail "a close failed or came twice"
}
