#!/bin/sh
# mDNS through a real Avahi daemon, all of it inside the private network namespace that
# scripts/in-private-network made: a veth pair as the daemon's one interface, a D-Bus system bus
# of the test's own, and /run of a mount namespace of its own (the daemon's pid file and
# socket). First the search with a bus but no daemon on it, then with the daemon announcing
# instrument services (discovery_library_test's MdnsFindsWhatIsAnnounced says which).
# Usage: discovery_mdns_test.sh DISCOVERY_LIBRARY_TEST
set -eu
test_program=$1
test_name=discovery_mdns_test veth=bt-mdns veth_address=10.77.0.1 more_tools=avahi-publish
. "$(dirname "$0")/private_avahi.sh"

"$test_program" --gtest_filter='*AnAbsentMdnsDaemonCostsNoWait*'

start_avahi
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
