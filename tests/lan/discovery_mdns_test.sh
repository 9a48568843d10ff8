#!/bin/sh
# mDNS through a real Avahi daemon, all of it inside the private network namespace that
# scripts/in-private-network made: a veth pair as the daemon's one interface, a D-Bus system bus
# of the test's own, and /run of a mount namespace of its own (the daemon's pid file and
# socket). First the search with a bus but no daemon on it, then with the daemon announcing
# instrument services (discovery_library_test's MdnsFindsWhatIsAnnounced says which).
# Usage: discovery_mdns_test.sh DISCOVERY_LIBRARY_TEST
set -eu
test_program=$1
skip() { echo "discovery_mdns_test: skipped: $*" >&2; exit 77; }

[ "${BENCHTALK_PRIVATE_NETWORK:-}" = 1 ] || skip "run only through scripts/in-private-network"
if [ "${BENCHTALK_MDNS_MOUNTS:-}" != 1 ]; then
    BENCHTALK_MDNS_MOUNTS=1 exec unshare --mount -- "$0" "$@"
fi
for tool in avahi-daemon avahi-publish dbus-daemon ip; do
    command -v "$tool" >/dev/null 2>&1 || skip "no $tool here (Debian: avahi-daemon, avahi-utils, dbus-daemon)"
done

work=$(mktemp -d)
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Waits until a file holds a text, up to ten seconds: a daemon that is slower than that is
# broken.
wait_for() {
    tries=0
    until grep -q "$2" "$1" 2>/dev/null; do
        tries=$((tries + 1))
        [ $tries -le 200 ] || { echo "discovery_mdns_test: no '$2' in $1:" >&2; cat "$1" >&2; exit 1; }
        sleep 0.05
    done
}

ip link add bt-mdns0 type veth peer name bt-mdns1 || skip "no veth pair can be made here"
ip addr add 10.77.0.1/24 dev bt-mdns0
ip link set bt-mdns0 up
ip link set bt-mdns1 up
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
allow-interfaces=bt-mdns0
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

"$test_program" --gtest_filter='*AnAbsentMdnsDaemonCostsNoWait*'

avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
    >"$work/avahi.log" 2>&1 &
pids="$pids $!"
wait_for "$work/avahi.log" "Server startup complete" || true
# Every service at once (the daemon probes each for about a second), then wait for them all.
published=""
publish() { # name type port [avahi-publish's options]
    log="$work/publish-$(echo "$1-$2" | tr -dc 'a-z0-9-')-$3.log"
    avahi-publish -s "$@" >"$log" 2>&1 &
    pids="$pids $!"
    published="$published $log"
}
publish "Bench scope" _vxi-11._tcp 111
publish "Bench scope" _lxi._tcp 80
publish "Bench scope" _hislip._tcp 4880
publish "Bench meter" _hislip._tcp 4990
publish "Bench scope" _scpi-raw._tcp 5025
publish "Bench meter" _scpi-raw._tcp 5026
publish "Bench web page" _http._tcp 80
for log in $published; do wait_for "$log" Established; done

BENCHTALK_TEST_MDNS_ADDRESS=10.77.0.1 "$test_program" --gtest_filter='*MdnsFindsWhatIsAnnounced*'

# A service on a host whose address nobody announces: its resolution never completes, so the
# search must end at its own wait, not at the daemon's.
publish "Bench ghost" _scpi-raw._tcp 5099 -H benchtalk-ghost.local
wait_for "$log" Established
BENCHTALK_TEST_MDNS_ADDRESS=10.77.0.1 "$test_program" --gtest_filter='*MdnsSearchEndsAtItsWait*'
