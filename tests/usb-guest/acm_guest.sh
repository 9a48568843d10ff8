# Sourced by the guest's init after the USBTMC checks (wait_for, wait_gone and fail come from
# there): the emulated USB-serial adapter, a CDC abstract control model device at high speed
# on GadgetFS (which passes its functional descriptors to the host; FunctionFS refuses them),
# under the kernel's cdc_acm driver, checked through termios.
acm_serial=ACM-0001

# The adapter takes the first free UDC: dummy_hcd's first, loaded here unless PyVISA's checks
# left it loaded (their gadgets unbound).
[ -e /sys/class/udc/dummy_udc.0 ] || insmod /modules/dummy_hcd.ko num=1 is_high_speed=1 ||
    fail "insmod dummy_hcd"
insmod /modules/cdc-acm.ko || fail "insmod cdc-acm"
insmod /modules/gadgetfs.ko || fail "insmod gadgetfs"
mkdir -p /dev/gadget
mount -t gadgetfs gadgetfs /dev/gadget || fail "mount gadgetfs"
/acm_gadget /dev/gadget "$acm_serial" &
acm_gadget_pid=$!
wait_for /dev/ttyACM0
if ! /acm_guest_check /dev/ttyACM0 "$acm_gadget_pid" "$acm_serial"; then
    result=FAIL
    dmesg | tail -n 20 | sed 's/^/guest: acm: /'
fi
kill "$acm_gadget_pid"
wait_gone /dev/ttyACM0
