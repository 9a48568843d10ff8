#!/bin/sh
# The server's mDNS announcement through a real Avahi daemon, inside the private network
# namespace that scripts/in-private-network made: a veth pair as the daemon's one interface, a
# D-Bus system bus of the test's own and /run of a mount namespace of its own. First with a bus
# but no daemon, then with the daemon, where our library's LAN search must find every served
# instrument.
# Usage: serve_mdns_test.sh SERVE_MDNS_TEST
set -eu
test_program=$1
skip() { echo "serve_mdns_test: skipped: $*" >&2; exit 77; }

[ "${BENCHTALK_PRIVATE_NETWORK:-}" = 1 ] || skip "run only through scripts/in-private-network"
if [ "${BENCHTALK_MDNS_MOUNTS:-}" != 1 ]; then
    BENCHTALK_MDNS_MOUNTS=1 exec unshare --mount -- "$0" "$@"
fi
for tool in avahi-daemon dbus-daemon ip; do
    command -v "$tool" >/dev/null 2>&1 || skip "no $tool here (Debian: avahi-daemon, dbus-daemon)"
done

work=$(mktemp -d)
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # file text: up to ten seconds
    tries=0
    until grep -q "$2" "$1" 2>/dev/null; do
        tries=$((tries + 1))
        [ $tries -le 200 ] || { echo "serve_mdns_test: no '$2' in $1:" >&2; cat "$1" >&2; exit 1; }
        sleep 0.05
    done
}

ip link add bt-serve0 type veth peer name bt-serve1 || skip "no veth pair can be made here"
ip addr add 10.78.0.1/24 dev bt-serve0
ip link set bt-serve0 up
ip link set bt-serve1 up
mount -t tmpfs benchtalk-run /run || skip "no tmpfs can be mounted on /run here"
mkdir -p /run/avahi-daemon

cat >"$work/bus.conf" <<EOC
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOC
cat >"$work/avahi.conf" <<EOC
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=bt-serve0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOC

dbus-daemon --config-file="$work/bus.conf" --nofork --print-address >"$work/bus.address" 2>"$work/bus.log" &
pids="$pids $!"
wait_for "$work/bus.address" unix:
DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus
export DBUS_SYSTEM_BUS_ADDRESS

"$test_program"

avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
    >"$work/avahi.log" 2>&1 &
pids="$pids $!"
wait_for "$work/avahi.log" "Server startup complete"
BENCHTALK_TEST_MDNS_ADDRESS=10.78.0.1 "$test_program" --gtest_filter='*LanSearch*:*NothingWithout*'
