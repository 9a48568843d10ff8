# Sourced by the guest's init after its own checks (wait_for and fail come from there): shares
# the host's root read-only over 9p, binds the emulated instruments at high speed and runs
# Debian's PyVISA, from the host's root, on BenchTalk's VISA library. /pyvisa-guest.env (written by
# stage.sh) says where the host keeps the library and the scripts.
. /pyvisa-guest.env
for module in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci netfs \
    fscache 9pnet 9pnet_virtio 9p; do
    insmod "/modules/$module.ko" || fail "insmod $module"
done
mkdir -p /host
mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot /host || fail "mount the host's root"
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs devtmpfs /host/dev
# Scratch for Python under /dev, not over /tmp: a checkout under the host's /tmp stays visible.
mkdir -p /host/dev/shm
mount -t tmpfs tmpfs /host/dev/shm

insmod /modules/dummy_hcd.ko num=2 is_high_speed=1 || fail "insmod dummy_hcd"
echo dummy_udc.0 >/sys/kernel/config/usb_gadget/named/UDC || fail "bind named"
echo dummy_udc.1 >/sys/kernel/config/usb_gadget/unnamed/UDC || fail "bind unnamed"
wait_for /host/dev/bus/usb/001/002
wait_for /host/dev/bus/usb/002/002

pyvisa_result=PASS
run_python() {
    chroot /host /usr/bin/env -i PATH=/usr/bin:/bin PYTHONDONTWRITEBYTECODE=1 HOME=/dev/shm TMPDIR=/dev/shm \
        BENCHTALK_PYVISA_LIBRARY="$PYVISA_LIBRARY" BENCHTALK_PYVISA_SIM_LIBRARY="$PYVISA_SIM_LIBRARY" \
        BENCHTALK_PYVISA_RESOURCE=USB0::0x1209::0x0001::GT-0001::INSTR \
        "BENCHTALK_PYVISA_IDN=BenchTalk,USBTMC guest instrument,GT-0001,1.0" \
        /usr/bin/python3 "$@"
}
# run_script SCRIPT [ROAD]: one script, its result on the console.
run_script() {
    label=$(basename "$1")${2:+ $2}
    if run_python "$1" >/host/dev/shm/pyvisa.log 2>&1; then
        echo "GUEST-PYVISA $label: PASS ($(grep -E '^Ran ' /host/dev/shm/pyvisa.log))"
    else
        pyvisa_result=FAIL
        echo "GUEST-PYVISA $label: FAIL"
        sed 's/^/GUEST-PYVISA | /' /host/dev/shm/pyvisa.log
    fi
}
for script in "$PYVISA_TESTS/guest/emulated_instrument_test.py" "$PYVISA_TESTS/any_library_test.py" \
    "$PYVISA_TESTS/async_io_test.py"; do
    run_script "$script"
done
# The same library by the link of its former name, as older PyVISA configurations name it.
PYVISA_LIBRARY=$PYVISA_FORMER_LIBRARY run_script "$PYVISA_TESTS/guest/emulated_instrument_test.py" \
    "by libbenchtalk-usbtmc.so"
# Service requests on both roads: over libusb, then through the kernel driver's node.
run_script "$PYVISA_TESTS/guest/service_request_test.py" "over libusb"
insmod /modules/usbtmc.ko || fail "insmod usbtmc"
wait_for /sys/bus/usb/drivers/usbtmc/1-1:1.0
wait_for /host/dev/usbtmc1
run_script "$PYVISA_TESTS/guest/service_request_test.py" "through the device node"
rmmod usbtmc || fail "rmmod usbtmc"
if [ -n "$PYVISA_BENCH" ]; then
    run_python "$PYVISA_BENCH" 2>&1 | sed 's/^/GUEST-PYVISA-BENCH /'
fi
echo "GUEST-PYVISA-RESULT: $pyvisa_result"
[ "$pyvisa_result" = PASS ] || result=FAIL

echo >/sys/kernel/config/usb_gadget/named/UDC
echo >/sys/kernel/config/usb_gadget/unnamed/UDC
