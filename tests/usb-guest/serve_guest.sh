# Sourced by the guest's init after its own checks (wait_for, wait_gone and fail come from there):
# the instrument with the serial, at high speed over libusb, served on the guest's loopback by
# the real benchtalk-serve on BenchTalk's library, and reached through it over HiSLIP and VXI-11
# by the library as a client (serve_guest_check, which starts and stops the server).
serve_started=$(cut -d' ' -f1 /proc/uptime)
ip link set lo up || fail "bring lo up"
# dummy_hcd stays loaded where PyVISA's checks left it; the serial adapter takes its UDC after.
[ -e /sys/class/udc/dummy_udc.0 ] || insmod /modules/dummy_hcd.ko num=1 is_high_speed=1 ||
    fail "insmod dummy_hcd"
echo dummy_udc.0 >/sys/kernel/config/usb_gadget/named/UDC || fail "bind named"
wait_for /sys/bus/usb/devices/1-1:1.0
/serve_guest_check GT-0001 || result=FAIL
echo >/sys/kernel/config/usb_gadget/named/UDC
wait_gone /sys/bus/usb/devices/1-1
echo "guest: served over the LAN protocols in $(awk -v from="$serve_started" \
    '{printf "%.1f", $1 - from}' /proc/uptime) s"
