#!/bin/busybox sh
# The guest's first process: loads the USB modules, makes two emulated instruments gadgets on
# dummy_hcd (a USB488 one with interrupt-IN and the serial GT-0001, and a plain one with neither),
# and runs the checks at high speed and then at full speed (plain and without permission; then,
# with the kernel's usbtmc driver bound first, without permission and with it), and the
# libraries' contract table on each road; then the USB-serial adapter's checks (acm_guest.sh).
# With benchtalk.bench=1 on the kernel's command line it runs the USB benchmark instead. Prints
# one result line for the host before powering off.
/bin/busybox --install -s /bin
# The backend says on the console why any call failed, so a failed check shows the reason.
export BENCHTALK_USBTMC_LOG=/dev/console
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

# A task stuck in the kernel ends the run at once, naming it and where it waits: the kernel's
# detector reports one blocked for 15 s, and this says so on the console (where the report
# itself is below the console's level) and restarts the guest, which ends qemu. A run still
# going at benchtalk.limit seconds (a wait that never ends outside the kernel) ends the same
# way, with the stack of every thread of every program.
echo 15 >/proc/sys/kernel/hung_task_timeout_secs
echo 1 >/proc/sys/kernel/hung_task_check_interval_secs
limit=$(sed -n 's/.*benchtalk\.limit=\([0-9]*\).*/\1/p' /proc/cmdline)
# show_threads PREFIX STACK COMM: each thread whose kernel stack matches STACK and whose name
# matches COMM (extended patterns), with its state and stack.
show_threads() {
    for task in /proc/[0-9]*/task/[0-9]*; do
        grep -qE "$3" "$task/comm" 2>/dev/null || continue
        grep -qE "$2" "$task/stack" 2>/dev/null || continue
        echo "$1 thread ${task##*/} ($(cat "$task/comm")), state $(cut -d' ' -f3 "$task/stat"):"
        sed "s/^/$1   /" "$task/stack"
    done
}
end_run() {
    echo "BENCHTALK-USB-GUEST: $1"
    echo b >/proc/sysrq-trigger
}
watch_the_run() {
    while sleep 1; do
        if dmesg | grep -q 'blocked for more than'; then
            dmesg | sed -n '/blocked for more than/,$p' | sed 's/^/guest: hung: /'
            # The one it waits for is often asleep in the USB code, not blocked: every such one.
            show_threads "guest: hung:" 'ffs|usb|gadget|udc' .
            end_run HUNG
        fi
        if [ -n "$limit" ] && [ "$(cut -d. -f1 /proc/uptime)" -ge "$limit" ]; then
            echo "guest: stuck: still running after $limit s; the programs' threads:"
            show_threads "guest: stuck:" . '^(usbtmc_|python)'
            end_run STUCK
        fi
    done
}
watch_the_run &

result=PASS
finish() {
    echo "BENCHTALK-USB-GUEST: $result"
    poweroff -f
}
fail() {
    echo "guest: $*"
    result=FAIL
    finish
}
# wait_for PATH: the kernel creates some files a moment after the step that causes them.
wait_for() {
    for _ in $(seq 100); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    fail "timed out waiting for $1"
}
wait_gone() {
    for _ in $(seq 100); do
        [ -e "$1" ] || return 0
        sleep 0.1
    done
    fail "timed out waiting for $1 to go"
}

for module in usb-common usbcore udc-core configfs libcomposite usb_f_fs; do
    insmod "/modules/$module.ko" || fail "insmod $module"
done
mount -t configfs configfs /sys/kernel/config

# make_instrument NAME KIND [SERIAL]: a gadget whose one function is our FunctionFS instrument,
# KIND usb488 (interrupt-IN, trigger, remote/local) or plain (the bulk pipes alone).
make_instrument() {
    gadget=/sys/kernel/config/usb_gadget/$1
    mkdir "$gadget" "$gadget/strings/0x409" "$gadget/configs/c.1" "$gadget/functions/ffs.$1"
    echo 0x1209 >"$gadget/idVendor"
    echo 0x0001 >"$gadget/idProduct"
    [ -n "$3" ] && echo "$3" >"$gadget/strings/0x409/serialnumber"
    echo BenchTalk >"$gadget/strings/0x409/manufacturer"
    echo "USBTMC guest instrument" >"$gadget/strings/0x409/product"
    ln -s "$gadget/functions/ffs.$1" "$gadget/configs/c.1/"
    mkdir -p "/dev/ffs-$1"
    mount -t functionfs "$1" "/dev/ffs-$1" || fail "mount functionfs $1"
    /usbtmc_gadget "/dev/ffs-$1" "$2" $3 &
    # The endpoint files appear once the program has written its descriptors; only then may
    # the gadget be bound to a UDC.
    wait_for "/dev/ffs-$1/ep2"
}
# count_syscalls GADGET N: the system calls of one *IDN? round trip over libusb, by name, as
# strace counts them in N queries less in none (opening and closing the session are the same).
count_syscalls() {
    /usr/bin/strace -f -c -o /tmp/syscalls-0 /usbtmc_guest_bench queries "$1" 0 || return 1
    /usr/bin/strace -f -c -o /tmp/syscalls-n /usbtmc_guest_bench queries "$1" "$2" || return 1
    awk -v n="$2" '
        # "% time, seconds, usecs/call, calls, [errors,] syscall"; the errors column may be empty.
        $NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $4 ~ /^[0-9]+$/ {
            sign = FILENAME ~ /-0$/ ? -1 : 1
            calls[$NF] += sign * $4
            if (NF == 6) failed[$NF] += sign * $5
        }
        END {
            line = ""
            for (name in calls) {
                if (calls[name] <= 0) continue
                total += calls[name]
                line = line sprintf(", %s %.1f", name, calls[name] / n)
                if (failed[name] > 0) line = line sprintf(" (%.1f failed)", failed[name] / n)
            }
            printf "*IDN? system calls per round trip over libusb: %.1f (strace -c -f, %d queries less none)%s\n", total / n, n, line
        }' /tmp/syscalls-0 /tmp/syscalls-n
}
# The benchmark (scripts/test-usb-guest --bench): four instruments with serials at high speed,
# discovery with the kernel's driver not loaded, then the round trip against that driver.
if grep -q 'benchtalk.bench=1' /proc/cmdline; then
    unset BENCHTALK_USBTMC_LOG # the console would be timed, not the backend
    # Where the instruments stamp each service request they send, for its latency.
    export BENCHTALK_SRQ_STAMP=/tmp/srq-stamp
    [ -x /sbin/ldconfig ] && /sbin/ldconfig # the cache pyvisa-py's pyusb finds libusb through
    for i in 1 2 3 4; do
        make_instrument "i$i" usb488 "GT-000$i"
    done
    # The fifth UDC, left free, is the USB-serial adapter's (tests/usb-guest/acm_guest.sh).
    insmod /modules/dummy_hcd.ko num=5 is_high_speed=1 || fail "insmod dummy_hcd"
    for i in 1 2 3 4; do
        echo "dummy_udc.$((i - 1))" >"/sys/kernel/config/usb_gadget/i$i/UDC" || fail "bind i$i"
        wait_for "/sys/bus/usb/devices/$i-1:1.0"
        wait_for "/dev/bus/usb/00$i/002"
    done
    # benchtalk.only=<part>[,<part>...] runs those parts alone (discovery, round-trip, syscalls,
    # blocks, service-request, serial-adapter).
    only=$(sed -n 's/.*benchtalk\.only=\([a-z,-]*\).*/\1/p' /proc/cmdline)
    part() { [ -z "$only" ] || case ",$only," in *",$1,"*) true ;; *) false ;; esac; }
    if part discovery; then /usbtmc_guest_bench discovery i1 i2 i3 i4 || result=FAIL; fi
    insmod /modules/usbtmc.ko || fail "insmod usbtmc"
    wait_for /sys/bus/usb/drivers/usbtmc/1-1:1.0
    if part round-trip; then /usbtmc_guest_bench round-trip i1 || result=FAIL; fi
    if part syscalls; then count_syscalls i1 200 || result=FAIL; fi
    if part blocks; then /usbtmc_guest_bench blocks i1 || result=FAIL; fi
    if part service-request; then /usbtmc_guest_bench service-request i1 || result=FAIL; fi
    if part serial-adapter; then
        . /acm-guest.sh
        acm_bench
    fi
    finish
fi

make_instrument named usb488 GT-0001
make_instrument unnamed plain

# run_contract SPEED ROAD: the libraries' contract table (tests/visa_contract_test.cpp) on the
# backend's shared library, its instrument rows on the instrument with the serial (a row that
# does not find it fails), on the road the kernel's driver leaves (bound: the node; not loaded:
# libusb). Its call log goes to a file, shown with the table's failures.
run_contract() {
    if BENCHTALK_USBTMC_LOG=/tmp/contract-calls.log \
        BENCHTALK_CONTRACT_INSTRUMENT=USB0::0x1209::0x0001::GT-0001::INSTR \
        /visa_contract_test --gtest_filter='*/usbtmc' --gtest_brief=1 >/tmp/contract.out 2>&1; then
        rows=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' /tmp/contract.out)
        took=$(sed -n 's/^\[==========\] .*(\([0-9]* ms\) total)$/\1/p' /tmp/contract.out)
        echo "GUEST-RESULT contract table, $1 speed, $2: PASS ($rows rows, $took)"
    else
        sed 's/^/guest: contract: /' /tmp/contract.out
        tail -n 30 /tmp/contract-calls.log | sed 's/^/guest: contract call log: /'
        echo "GUEST-RESULT contract table, $1 speed, $2: FAIL"
        result=FAIL
    fi
}

# run_checks high|full: each instrument on a bus of its own at that speed, then the checks.
run_checks() {
    high_speed=0
    [ "$1" = high ] && high_speed=1
    insmod /modules/dummy_hcd.ko num=2 is_high_speed=$high_speed || fail "insmod dummy_hcd"
    echo dummy_udc.0 >/sys/kernel/config/usb_gadget/named/UDC || fail "bind named"
    echo dummy_udc.1 >/sys/kernel/config/usb_gadget/unnamed/UDC || fail "bind unnamed"
    wait_for /sys/bus/usb/devices/1-1:1.0
    wait_for /sys/bus/usb/devices/2-1:1.0
    wait_for /dev/bus/usb/001/002
    wait_for /dev/bus/usb/002/002
    # Only root may open the device nodes, as on a desktop without the udev rule.
    chmod 600 /dev/bus/usb/*/*

    /usbtmc_guest_check plain || result=FAIL
    run_contract "$1" "over libusb"
    # The plain checks plug the named instrument in again, and its new node gets the default mode.
    chmod 600 /dev/bus/usb/*/*
    /usbtmc_guest_check no-access || result=FAIL

    insmod /modules/usbtmc.ko || fail "insmod usbtmc"
    wait_for /sys/bus/usb/drivers/usbtmc/1-1:1.0
    wait_for /sys/bus/usb/drivers/usbtmc/2-1:1.0
    # The driver's nodes are root's alone too: the entries must still name the reason.
    wait_for /dev/usbtmc1
    chmod 600 /dev/usbtmc*
    /usbtmc_guest_check no-access || result=FAIL
    run_contract "$1" "through the device node"
    /usbtmc_guest_check kernel-driver || result=FAIL

    rmmod usbtmc || fail "rmmod usbtmc"
    echo >/sys/kernel/config/usb_gadget/named/UDC
    echo >/sys/kernel/config/usb_gadget/unnamed/UDC
    rmmod dummy_hcd || fail "rmmod dummy_hcd"
    wait_gone /sys/bus/usb/devices/1-1
}
run_checks high
run_checks full
# PyVISA on the backend, when the host staged it (tests/pyvisa/guest/).
[ -f /pyvisa-guest.sh ] && . /pyvisa-guest.sh
# The instrument served to LAN clients by benchtalk-serve (tests/usb-guest/serve_guest.sh).
[ -f /serve-guest.sh ] && . /serve-guest.sh
# The USB-serial adapter under the kernel's cdc_acm driver (tests/usb-guest/acm_guest.sh).
. /acm-guest.sh
acm_checks
finish
