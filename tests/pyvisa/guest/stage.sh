# Sourced by scripts/test-usb-guest while it assembles the guest: adds what running PyVISA in
# the guest needs. Python and PyVISA are not copied: the guest mounts the host's root read-only
# over 9p and runs them from there. Sets guest_qemu_args for the share.
# Uses: root (the checkout), build, stage, modules.
scripts/install-packages python3-pyvisa
# pyvisa-py is the benchmark's peer only.
[ -z "${BENCHTALK_GUEST_PYVISA_BENCH:-}" ] || scripts/install-packages python3-pyvisa-py
cmake --build "$build" -j "$(nproc)" --target visa_library_shared
for module in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci netfs \
    fscache 9pnet 9pnet_virtio 9p; do
    cp "$(find "$modules" -name "$module.ko" | head -n 1)" "$stage/modules/"
done
cp "$root/tests/pyvisa/guest/guest-pyvisa.sh" "$stage/pyvisa-guest.sh"
{
    echo "PYVISA_LIBRARY='$(find "$build/visalib" -name 'libbenchtalk-visa.so' | head -n 1)'"
    echo "PYVISA_FORMER_LIBRARY='$(find "$build/visalib" -name 'libbenchtalk-usbtmc.so' | head -n 1)'"
    echo "PYVISA_SIM_LIBRARY='$(find "$build/simvisa" -name 'libvisa.so' | head -n 1)'"
    echo "PYVISA_TESTS='$root/tests/pyvisa'"
    echo "PYVISA_BENCH='${BENCHTALK_GUEST_PYVISA_BENCH:-}'"
} >"$stage/pyvisa-guest.env"
guest_qemu_args+=(-virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap")
