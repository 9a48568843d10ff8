# A private Avahi daemon on a D-Bus system bus of its own, for the mDNS tests, which source this
# file (tests/lan/discovery_mdns_test.sh, tests/serve/serve_mdns_test.sh) with these set:
#   test_name     the test's name, for its messages
#   veth          the veth pair's name: the daemon's one interface is ${veth}0, its peer ${veth}1
#   veth_address  ${veth}0's address (a /24)
#   more_tools    what the test runs besides the daemons and ip (may be empty)
# All of it inside the private network namespace that scripts/in-private-network made, with
# /run of a mount namespace of its own (the daemon's pid file and socket): sourcing runs the
# test again in one. Skips (77) where any of that cannot be had. Leaves the bus up and named in
# DBUS_SYSTEM_BUS_ADDRESS; start_avahi starts the daemon. Every process in $pids, which the
# test may add to, ends with the test, and $work goes.

skip() { echo "$test_name: skipped: $*" >&2; exit 77; }

[ "${BENCHTALK_PRIVATE_NETWORK:-}" = 1 ] || skip "run only through scripts/in-private-network"
if [ "${BENCHTALK_MDNS_MOUNTS:-}" != 1 ]; then
    BENCHTALK_MDNS_MOUNTS=1 exec unshare --mount -- "$0" "$@"
fi
for tool in avahi-daemon dbus-daemon ip $more_tools; do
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
wait_for() { # file text
    tries=0
    until grep -q "$2" "$1" 2>/dev/null; do
        tries=$((tries + 1))
        [ $tries -le 200 ] || { echo "$test_name: no '$2' in $1:" >&2; cat "$1" >&2; exit 1; }
        sleep 0.05
    done
}

ip link add "${veth}0" type veth peer name "${veth}1" || skip "no veth pair can be made here"
ip addr add "$veth_address/24" dev "${veth}0"
ip link set "${veth}0" up
ip link set "${veth}1" up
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
allow-interfaces=${veth}0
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

start_avahi() {
    avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
        >"$work/avahi.log" 2>&1 &
    pids="$pids $!"
    wait_for "$work/avahi.log" "Server startup complete"
}
