#!/bin/sh
# liblxi's raw-socket client (lxi scpi --raw), a peer of our own, against the emulated raw-socket
# instrument: it must see the same answers our library reads. Run inside a private network
# namespace (scripts/in-private-network). Usage: socket_lxi_test.sh RAW_SOCKET_SERVER
set -eu
server=$1
work=$(mktemp -d)
trap 'exec 3>&-; wait; rm -rf "$work"' EXIT
mkfifo "$work/stdin"
"$server" <"$work/stdin" >"$work/port" &
exec 3>"$work/stdin" # the server serves until this closes
while [ ! -s "$work/port" ]; do sleep 0.01; done
port=$(cat "$work/port")

fail=0
check() {
    got=$(lxi scpi --raw -a 127.0.0.1 -p "$port" -t 2 "$1")
    if [ "$got" != "$2" ]; then
        echo "lxi scpi --raw \"$1\": \"$got\", not \"$2\"" >&2
        fail=1
    fi
}
check "*IDN?" "BenchTalk,Emulated raw socket,0,1.0"
check "ECHO? the peer reads what we read" "the peer reads what we read"
exit $fail
