#!/bin/sh
# liblxi's VXI-11 client (lxi scpi), a peer, against the emulated VXI-11 instrument: it must see
# the answers our library reads (vxi11_session_test, vxi11_pyvisa_*). Run inside a private
# network namespace (scripts/in-private-network). Usage: vxi11_lxi_test.sh VXI11_SERVER
set -eu
server=$1
work=$(mktemp -d)
"$server" --port-file "$work/ports" &
pid=$!
trap 'kill $pid; wait $pid || true; rm -rf "$work"' EXIT
while [ ! -s "$work/ports" ]; do sleep 0.01; done

fail=0
check() {
    got=$(lxi scpi -a 127.0.0.1 -t 2 "$1")
    case "$got" in
    $2) ;;
    *)
        echo "lxi scpi \"$1\": \"$got\", not \"$2\"" >&2
        fail=1
        ;;
    esac
}
check "*IDN?" "BenchTalk,*"
check "ECHO? the peer reads what we read" "the peer reads what we read"
check "*ESE 4;*ESE?" "4"
exit $fail
