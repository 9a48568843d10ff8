# Sourced by the guest's init (wait_for, wait_gone and fail come from there): the emulated
# USB-serial adapter, a CDC abstract control model device at high speed on GadgetFS (which
# passes its functional descriptors to the host; FunctionFS refuses them), under the kernel's
# cdc_acm driver. acm_checks checks it through termios, through our library, and with PyVISA on
# our library and on pyvisa-py; acm_bench times its round trip.
acm_serial=ACM-0001

# The adapter takes the first free UDC: dummy_hcd's, loaded here unless it already is.
acm_plug() {
    [ -e /sys/class/udc/dummy_udc.0 ] || insmod /modules/dummy_hcd.ko num=1 is_high_speed=1 ||
        fail "insmod dummy_hcd"
    insmod /modules/cdc-acm.ko || fail "insmod cdc-acm"
    insmod /modules/gadgetfs.ko || fail "insmod gadgetfs"
    mkdir -p /dev/gadget
    mount -t gadgetfs gadgetfs /dev/gadget || fail "mount gadgetfs"
    /acm_gadget /dev/gadget "$acm_serial" &
    acm_gadget_pid=$!
    wait_for /dev/ttyACM0
}

acm_unplug() {
    kill "$acm_gadget_pid"
    wait_gone /dev/ttyACM0
}

acm_checks() {
    acm_plug
    if ! /acm_guest_check /dev/ttyACM0 "$acm_gadget_pid" "$acm_serial"; then
        result=FAIL
        dmesg | tail -n 20 | sed 's/^/guest: acm: /'
    fi
    # PyVISA's peer, pyvisa-py with pyserial, beside our library, when PyVISA's checks shared
    # the host's root (tests/pyvisa/guest/guest-pyvisa.sh: run_python, the scripts' folder).
    if [ -n "${PYVISA_TESTS:-}" ] && [ -d /host/usr ]; then
        if run_python "${PYVISA_TESTS%/pyvisa}/usb-guest/acm_pyvisa_peer.py" ASRL/dev/ttyACM0::INSTR \
            "BenchTalk,USBTMC guest instrument,$acm_serial,1.0" >/host/dev/shm/acm.log 2>&1; then
            echo "GUEST-PYVISA acm_pyvisa_peer.py: PASS ($(grep -E '^Ran ' /host/dev/shm/acm.log))"
            grep -E ': ours ' /host/dev/shm/acm.log | sed 's/^/GUEST-PYVISA acm: /'
        else
            result=FAIL
            echo "GUEST-PYVISA acm_pyvisa_peer.py: FAIL"
            sed 's/^/GUEST-PYVISA | /' /host/dev/shm/acm.log
        fi
    fi
    acm_unplug
}

acm_bench() {
    acm_plug
    /acm_round_trip_bench /dev/ttyACM0 || result=FAIL
    acm_unplug
}
