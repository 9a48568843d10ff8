#!/bin/sh
# The server's mDNS announcement through a real Avahi daemon, inside the private network
# namespace that scripts/in-private-network made: a veth pair as the daemon's one interface, a
# D-Bus system bus of the test's own and /run of a mount namespace of its own. First with a bus
# but no daemon, then with the daemon, where our library's LAN search must find every served
# instrument.
# Usage: serve_mdns_test.sh SERVE_MDNS_TEST
set -eu
test_program=$1
test_name=serve_mdns_test veth=bt-serve veth_address=10.78.0.1 more_tools=
. "$(dirname "$0")/../lan/private_avahi.sh"

"$test_program"

start_avahi
BENCHTALK_TEST_MDNS_ADDRESS=10.78.0.1 "$test_program" --gtest_filter='*LanSearch*:*NothingWithout*'
