# shellcheck shell=bash
# Checks of an installed benchtalk that both install routes' tests make (scripts/test-package,
# scripts/test-install); sourced, not run. Messages start with $checks_name.
installed_checks=$(realpath "${BASH_SOURCE[0]}")

checks_say() { echo "${checks_name:-installed-app}: $*" >&2; }

# in_xvfb FUNCTION ARGS...: one of the functions below under an X server of its own.
in_xvfb() {
    xvfb-run -a -s "-screen 0 1024x768x24" \
        bash -c 'source "$0"; "$@"' "$installed_checks" "$@"
}

# run_installed_app COMMAND...: starts it, waits for its window, then stops it the way a session
# ending does: SIGTERM, which the app turns into closing the window. Fails unless it exits 0.
run_installed_app() {
    "$@" &
    local app=$!
    if ! timeout 20 xdotool search --sync --onlyvisible --name '^Demo$' >/dev/null; then
        kill -KILL "$app" 2>/dev/null
        checks_say "the window \"Demo\" did not appear"
        return 1
    fi
    kill -TERM "$app"
    for _ in $(seq 100); do
        kill -0 "$app" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$app" 2>/dev/null; then
        kill -KILL "$app"
        checks_say "benchtalk did not exit after SIGTERM"
        return 1
    fi
    local status=0
    wait "$app" || status=$?
    [ "$status" -eq 0 ] || checks_say "benchtalk exited with $status"
    return "$status"
}

# builtin_backend_of BINARY: starts it with no VISA library to load and prints the path of the
# VISA library of BenchTalk's own it loaded instead.
builtin_backend_of() {
    env -u LD_LIBRARY_PATH "$1" 2>/dev/null &
    local app=$!
    timeout 20 xdotool search --sync --onlyvisible --name '^Demo$' >/dev/null
    awk '$6 ~ /libbenchtalk-visa\.so$/ { print $6; exit }' "/proc/$app/maps"
    kill -TERM "$app"
    wait "$app"
}

# check_no_search_path FILE...: none has a library search path of its own, so libraries are
# found the way the README says, never beside the binary first.
check_no_search_path() {
    local file paths
    for file in "$@"; do
        if paths=$(readelf -d "$file" | grep -E 'R(UN)?PATH'); then
            checks_say "$file has a library search path of its own: $paths"
            return 1
        fi
    done
}

# check_ignores_planted_library BINARY WORK-DIR: started from a folder holding a libvisa.so, with
# no LD_LIBRARY_PATH, the binary must never load it; this one leaves a mark when it is loaded.
check_ignores_planted_library() {
    local binary=$1 planted=$2/planted
    mkdir -p "$planted"
    cat >"$planted/planted.cpp" <<'SOURCE'
#include <cstdio>
#include <cstdlib>
__attribute__((constructor)) static void leaveMark()
{
    if (const char* mark = std::getenv("PLANTED_MARK")) {
        if (std::FILE* file = std::fopen(mark, "w")) {
            std::fclose(file);
        }
    }
}
SOURCE
    g++ -shared -fPIC -o "$planted/libvisa.so" "$planted/planted.cpp"
    local mark=$2/planted-library-loaded
    rm -f "$mark"
    if ! (cd "$planted" && export PLANTED_MARK=$mark &&
        in_xvfb run_installed_app env -u LD_LIBRARY_PATH "$binary"); then
        checks_say "the installed app failed when started from a folder with a libvisa.so"
        return 1
    fi
    if [ -e "$mark" ]; then
        checks_say "the installed app loaded the libvisa.so in its working folder"
        return 1
    fi
}
