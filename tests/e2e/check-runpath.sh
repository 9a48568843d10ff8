#!/usr/bin/env bash
# Every ELF file under BUILD-DIR: no RPATH or RUNPATH entry that the dynamic linker would read
# as the current folder (empty) or resolve against it (relative).
# usage: check-runpath.sh BUILD-DIR
set -euo pipefail
checked=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    checked=$((checked + 1))
    paths=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
    [ -n "$paths" ] || continue
    IFS=: read -r -a entries <<<"$paths:"
    for entry in "${entries[@]}"; do
        case $entry in
        /* | '$ORIGIN'*) ;;
        *) echo "FAIL: $file searches [$entry] (RUNPATH $paths)" >&2 && exit 1 ;;
        esac
    done
    # A trailing or doubled colon is an empty entry too.
    case ":$paths:" in *::*) echo "FAIL: $file has an empty entry (RUNPATH $paths)" >&2 && exit 1 ;; esac
done < <(find "$1" -type f \( -perm -u+x -o -name '*.so*' \) -print0)
[ "$checked" -gt 0 ] || { echo "FAIL: no ELF file under $1" >&2; exit 1; }
echo "ok: $checked ELF files, none searches the current folder"
