#!/bin/busybox sh
# The guest's first process: loads the USB modules, makes the emulated instrument a gadget on
# dummy_hcd, runs the checks (plain, without permission, with the kernel's usbtmc driver bound
# first) and prints one result line for the host before powering off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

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

for module in usb-common usbcore udc-core dummy_hcd configfs libcomposite usb_f_fs; do
    insmod "/modules/$module.ko" || fail "insmod $module"
done
mount -t configfs configfs /sys/kernel/config

gadget=/sys/kernel/config/usb_gadget/instrument
mkdir "$gadget" "$gadget/strings/0x409" "$gadget/configs/c.1" "$gadget/functions/ffs.usbtmc"
echo 0x1209 >"$gadget/idVendor"
echo 0x0001 >"$gadget/idProduct"
echo GT-0001 >"$gadget/strings/0x409/serialnumber"
echo BenchTalk >"$gadget/strings/0x409/manufacturer"
echo "USBTMC guest instrument" >"$gadget/strings/0x409/product"
ln -s "$gadget/functions/ffs.usbtmc" "$gadget/configs/c.1/"

mkdir -p /dev/ffs
mount -t functionfs usbtmc /dev/ffs || fail "mount functionfs"
/usbtmc_gadget /dev/ffs &
# The endpoint files appear once the program has written its descriptors; only then may the
# gadget be bound to the UDC.
wait_for /dev/ffs/ep3
echo dummy_udc.0 >"$gadget/UDC" || fail "bind the UDC"
wait_for /sys/bus/usb/devices/1-1:1.0
wait_for /dev/bus/usb/001/002
# Only root may open the device node, as on a desktop without the udev rule.
chmod 600 /dev/bus/usb/*/*

/usbtmc_guest_check plain || result=FAIL
/usbtmc_guest_check no-access || result=FAIL

insmod /modules/usbtmc.ko || fail "insmod usbtmc"
wait_for /sys/bus/usb/drivers/usbtmc/1-1:1.0
/usbtmc_guest_check kernel-driver || result=FAIL
finish
