# shellcheck shell=bash
# Checks of an installed benchtalk that both install routes' tests make (scripts/test-package,
# scripts/test-install); sourced, not run. Messages start with $checks_name.
installed_checks=$(realpath "${BASH_SOURCE[0]}")

checks_say() { echo "${checks_name:-installed-app}: $*" >&2; }

# in_xvfb FUNCTION ARGS...: one of the functions below under an X server of its own, with a
# runtime folder of its own (without one Qt makes /tmp/runtime-$USER and leaves it).
in_xvfb() {
    local runtime status=0
    runtime=$(mktemp -d)
    XDG_RUNTIME_DIR=$runtime xvfb-run -a -s "-screen 0 1024x768x24" \
        bash -c 'source "$0"; "$@"' "$installed_checks" "$@" || status=$?
    rm -rf "$runtime"
    return "$status"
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

# manual_text MANUAL: the installed manual page's source, its escaped hyphens plain.
manual_text() { zcat "$1" | sed 's/\\-/-/g'; }

# check_manual MANUAL PREFIX [ROOT]: the manual page names this install's paths: its try-it line
# is the simulated library's folder under PREFIX, and every path it names under /usr, /opt or
# /etc is under PREFIX and installed (ROOT: where the install was staged).
check_manual() {
    local manual=$1 prefix=$2 root=${3:-} text path
    text=$(manual_text "$manual")
    if ! grep -qE "^LD_LIBRARY_PATH=$prefix/lib/benchtalk (benchtalk|$prefix/bin/benchtalk)\$" \
        <<<"$text"; then
        checks_say "the manual's try-it line is not LD_LIBRARY_PATH=$prefix/lib/benchtalk benchtalk"
        return 1
    fi
    for path in $(grep -oE '(^|[ =(])/(usr|opt|etc)/[^ ,;)]*' <<<"$text" | sed -E 's/^[ =(]//'); do
        # The system's VISA configuration: read from there by every install, made by the admin.
        [ "$path" = /etc/benchtalk/visa.conf ] && continue
        if [[ $path != "$prefix"/* ]]; then
            checks_say "the manual names $path, outside this install's $prefix"
            return 1
        fi
        if [ ! -e "$root$path" ]; then
            checks_say "the manual names $path, which this install lacks"
            return 1
        fi
    done
}

# manual_try_it MANUAL: the manual's line for trying the program on the simulated library.
manual_try_it() { manual_text "$1" | grep -m 1 '^LD_LIBRARY_PATH='; }

# Debian's Python, which has Debian's PyVISA, whatever else is first on the PATH.
readme_python=/usr/bin/python3

# readme_python_example: the README's Python example as written (the block after its
# python-example marker), so the tests run what the README says.
readme_python_example() {
    awk '/^<!-- python-example/ { marked = 1; next }
        marked && /^```python$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside' README.md
}

# readme_backend_line ROUTE: the README's ResourceManager line for real instruments for that
# install route ("the .deb", "cmake --install").
readme_backend_line() {
    grep -E "^rm = pyvisa\.ResourceManager\(\"[^\"]+\"\) +# $1\$" README.md
}

# check_python_example SIMULATED BACKEND-LINE: runs the README's example with its library path
# SIMULATED (the one it names for the .deb, or that of another install) and checks what it
# prints and that the simulated library it named answered; then BACKEND-LINE, the README's line
# for real instruments, must load its library and list what it finds.
check_python_example() {
    local simulated=$1 backend_line=$2 example output sim_log
    example=$(readme_python_example)
    if ! grep -qF '"/usr/lib/benchtalk/libvisa.so"' <<<"$example"; then
        checks_say "the README's Python example does not load /usr/lib/benchtalk/libvisa.so"
        return 1
    fi
    example=$(sed "s|\"/usr/lib/benchtalk/libvisa.so\"|\"$simulated\"|" <<<"$example")
    sim_log=$(mktemp)
    if ! output=$(BENCHTALK_SIM_LOG=$sim_log timeout 60 "$readme_python" - <<<"$example" 2>&1); then
        rm -f "$sim_log"
        checks_say "the README's Python example failed: $output"
        return 1
    fi
    local opened
    opened=$(grep -c '^viOpenDefaultRM .*status=VI_SUCCESS$' "$sim_log" || true)
    rm -f "$sim_log"
    # Three identities, the frequency, the trace's length; one resource manager of the library.
    if [ "$(grep -c '^USB0::0x5A5A::.* Brightbench Labs,' <<<"$output")" -ne 3 ] ||
        ! grep -qxE '\+1\.[0-9]+E\+03' <<<"$output" ||
        [ "$(tail -n 1 <<<"$output")" != "1000 samples" ] || [ "$opened" -ne 1 ]; then
        checks_say "the README's Python example printed, on $simulated: $output"
        return 1
    fi
    if ! output=$(timeout 60 "$readme_python" - <<<"import pyvisa
$backend_line
print(rm.list_resources())
rm.close()" 2>&1); then
        checks_say "the README's line for real instruments failed ($backend_line): $output"
        return 1
    fi
}
