/*
 * Walks libusb's device list once, in the constructor, and keeps one entry for each interface that
 * matches the class codes and has usable bulk endpoints. For each device it reads the
 * configuration, picks an alternate setting per interface, then works out the serial and the
 * names. The serial is looked up only after a match, so other devices are never opened. The
 * entries hold counted references to their devices, which the destructor gives back, so the device
 * pointers rely on the scan staying alive unless their user takes a reference too.
 */
#include "usbtmc_scan.h"

#include "instrument_name.h"

#include <libusb.h>

#include <array>
#include <fstream>
#include <memory>
#include <optional>

namespace usbtmc {

namespace {

constexpr std::uint8_t kTestMeasurementClass = 0xFE;
constexpr std::uint8_t kUsbtmcSubclass = 0x03;
constexpr std::uint8_t kUsb488Protocol = 0x01;

// Lets a unique_ptr free the descriptor, so every `continue` in the scan releases it.
struct ConfigDeleter {
    void operator()(libusb_config_descriptor* config) const
    {
        libusb_free_config_descriptor(config);
    }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

// A device that is not configured has no active configuration, so the first one (index 0) is read
// in its place. Null when neither can be read; the scan then skips the device.
ConfigPtr activeConfig(libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
        libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS) {
        return nullptr;
    }
    return ConfigPtr(config);
}

bool isUsbtmc(const libusb_interface_descriptor& alt)
{
    // Protocols 0 and 1 both pass; only 1 sets `usb488` later.
    return alt.bInterfaceClass == kTestMeasurementClass &&
           alt.bInterfaceSubClass == kUsbtmcSubclass && alt.bInterfaceProtocol <= kUsb488Protocol;
}

// Takes the first endpoint of each kind and ignores later ones. Address 0 can stand for "none yet"
// because endpoint 0 is the control endpoint and is never listed here. A missing interrupt-IN
// endpoint is accepted, a missing bulk endpoint is not.
std::optional<LibusbInterface> withBulkEndpoints(const libusb_interface_descriptor& alt)
{
    LibusbInterface found;
    found.interfaceNumber = alt.bInterfaceNumber;
    found.altSetting = alt.bAlternateSetting;
    found.usb488 = alt.bInterfaceProtocol == kUsb488Protocol;
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& endpoint = alt.endpoint[i];
        const int type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT &&
            (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN &&
            found.interruptIn == 0) {
            found.interruptIn = endpoint.bEndpointAddress;
            // Bits 0 to 10 hold the packet size; the bits above can carry the extra transactions
            // of a high-speed endpoint. 0x1400 thus gives 0x400, 1024 bytes.
            found.interruptInPacketSize = endpoint.wMaxPacketSize & 0x7FF;
        }
        if (type != LIBUSB_TRANSFER_TYPE_BULK) {
            continue;
        }
        if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
            if (found.bulkIn == 0) {
                found.bulkIn = endpoint.bEndpointAddress;
                found.bulkInPacketSize = endpoint.wMaxPacketSize & 0x7FF;
            }
        } else if (found.bulkOut == 0) {
            found.bulkOut = endpoint.bEndpointAddress;
        }
    }
    // A bulk-IN packet size of 0 is refused as well, so an entry that is returned has a nonzero
    // size.
    if (found.bulkIn == 0 || found.bulkOut == 0 || found.bulkInPacketSize == 0) {
        return std::nullopt;
    }
    return found;
}

// "<bus>-<port>.<port>...", the name Linux gives the device under /sys/bus/usb/devices.
std::string portPath(libusb_device* device)
{
    // Eight entries are enough, since USB allows a chain of at most seven ports.
    std::array<std::uint8_t, 8> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    std::string path = std::to_string(libusb_get_bus_number(device));
    // Bus 1 with ports 2 and 4 gives "1-2.4". A depth of 0, or a negative error, skips the loop
    // and leaves the bus number alone.
    for (int i = 0; i < depth; ++i) {
        path += i == 0 ? '-' : '.';
        path += std::to_string(ports[static_cast<std::size_t>(i)]);
    }
    return path;
}

std::string sysfsSerial(const std::string& path)
{
    // A file that is missing or cannot be read leaves the string empty, which the caller takes as
    // no serial.
    std::ifstream file("/sys/bus/usb/devices/" + path + "/serial");
    std::string serial;
    std::getline(file, serial);
    return serial;
}

// The serial needs an open device; without permission to open it, Linux still shows it in
// sysfs. A device with no serial at all is named by its port, so it is listed all the same
// and can be told apart from a twin on another port.
std::string serialOf(libusb_device* device, const libusb_device_descriptor& descriptor)
{
    if (descriptor.iSerialNumber == 0) {
        return portPath(device);
    }
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) == LIBUSB_SUCCESS) {
        std::array<unsigned char, 256> text{};
        const int length = libusb_get_string_descriptor_ascii(
            handle, descriptor.iSerialNumber, text.data(), static_cast<int>(text.size()));
        // Closed before the length is looked at, so a failed read does not leak the handle.
        libusb_close(handle);
        if (length > 0) {
            return std::string(reinterpret_cast<const char*>(text.data()),
                               static_cast<std::size_t>(length));
        }
    }
    // Reached when the open failed or when the device gave no text for its serial. The port path
    // serves twice: to find the sysfs file, and as the name if that has nothing.
    const std::string path = portPath(device);
    const std::string serial = sysfsSerial(path);
    return serial.empty() ? path : serial;
}

} // namespace

UsbtmcScan::UsbtmcScan(libusb_context* context)
{
    if (context == nullptr) {
        return; // no bus; libusb would take a null context for its default one
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    // A failed listing gives a negative count: this loop then does not run and the list is not
    // freed below.
    for (ssize_t d = 0; d < count; ++d) {
        libusb_device* device = list[d];
        libusb_device_descriptor descriptor{};
        const ConfigPtr config = activeConfig(device);
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS || !config) {
            continue;
        }
        // Collected per device first, because the naming below depends on how many interfaces were
        // found.
        std::vector<LibusbInterface> found;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = interface.altsetting[a];
                if (!isUsbtmc(alt)) {
                    continue;
                }
                if (auto usable = withBulkEndpoints(alt)) {
                    found.push_back(*usable);
                    break; // one entry per interface, its first usable alternate setting
                }
            }
        }
        if (found.empty()) {
            continue;
        }
        const std::string serial = serialOf(device, descriptor);
        // On port path "1-2.4" with configuration value 1 the prefix is "1-2.4:1.", and interface
        // 0 becomes "1-2.4:1.0", its directory name in sysfs.
        const std::string sysfsPrefix =
            portPath(device) + ":" + std::to_string(config->bConfigurationValue) + ".";
        // A lone interface 0 gets no number in its name; with interfaces 0 and 1 both are
        // numbered, and a lone interface 2 is too.
        for (LibusbInterface& interface : found) {
            interface.sysfsName = sysfsPrefix + std::to_string(interface.interfaceNumber);
            // Spelled out unless it is 0, the interface a name without a number means.
            const auto number = found.size() > 1 || interface.interfaceNumber != 0
                                    ? std::optional<int>(interface.interfaceNumber)
                                    : std::nullopt;
            interface.name =
                instrumentName(descriptor.idVendor, descriptor.idProduct, serial, number);
            interface.context = context;
            // One reference per entry, two for a device with two interfaces. Freeing the list
            // below drops the list's own references, and without these the pointers would dangle.
            interface.device = libusb_ref_device(device);
            interface.vendorId = descriptor.idVendor;
            interface.productId = descriptor.idProduct;
            interface.serial = serial;
            // These are string descriptor indexes, not text: reading the strings takes an open
            // device.
            interface.manufacturerString = descriptor.iManufacturer;
            interface.productString = descriptor.iProduct;
            m_interfaces.push_back(interface);
        }
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
}

// Matches the reference taken for each entry, so entries must not be added or dropped without one.
UsbtmcScan::~UsbtmcScan()
{
    for (const LibusbInterface& interface : m_interfaces) {
        libusb_unref_device(interface.device);
    }
}

} // namespace usbtmc
