#!/usr/bin/env bash
# The installed layout of a Windows build: `cmake --install` into an empty folder puts down
# benchtalk.exe with every DLL its import table names (and those the Qt plugins it loads name)
# beside it, the plugins in the folders Qt searches, and no VISA32.DLL anywhere the loader
# looks; then, started there under wine with no VISA library, the program says so.
# usage: check-installed.sh BUILD-DIR OBJDUMP OUT-DIR
set -euo pipefail

build=$1 objdump=$2 outdir=$3
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL (installed): $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin
for file in benchtalk.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll \
    styles/qwindowsvistastyle.dll; do
    [ -f "$bin/$file" ] || fail "bin/$file is missing"
done
# The simulated library, where the loader never looks.
[ -n "$(find "$prefix/lib/benchtalk" -maxdepth 1 -iname visa32.dll)" ] ||
    fail "lib/benchtalk/VISA32.DLL is missing"
found=$(find "$bin" -iname 'visa32.dll')
[ -z "$found" ] || fail "a VISA32.DLL where the loader looks: $found"
# Nothing the tests alone need.
[ ! -e "$bin/Qt6Test.dll" ] || fail "Qt6Test.dll installed"

# Every DLL a file imports is beside the program or one of Windows' own, which wine has; an
# api-ms-win-* name is an API set, which Windows maps to its own DLLs.
system32=$WINEPREFIX/drive_c/windows/system32
for file in "$bin"/*.exe "$bin"/*.dll "$bin"/*/*.dll; do
    for name in $("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p'); do
        [[ $name == api-ms-win-* ]] || [ -f "$bin/$name" ] ||
            [ -n "$(find "$system32" -maxdepth 1 -iname "$name")" ] ||
            fail "${file#"$bin"/} imports $name, found neither in bin/ nor in Windows"
    done
done
echo "ok (installed): $(cd "$bin" && find . -type f | sort | sed 's|^\./||' | tr '\n' ' ')"

bash "$here/run-wine-e2e.sh" none "$prefix" "$outdir"
