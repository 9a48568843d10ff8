/*
 * Builds the USB descriptor bytes that acm_gadget.cpp writes to GadgetFS and returns to the host.
 * One endpoint builder serves both the whole-device configuration and the per-endpoint files, so
 * the addresses, packet sizes and intervals in the two agree. Whatever depends on bus speed comes
 * from a pair of constants, and the full-speed form is put before the high-speed one. The code
 * keeps no state: each call returns fresh bytes, and strings are looked up by the indexes the
 * device descriptor names.
 */
#include "acm_descriptors.h"

#include <linux/usb/ch9.h>

#include <array>
#include <cstring>
#include <initializer_list>

namespace {

// CDC 1.2, tables 3, 6, 12 and 13; PSTN 1.2, tables 3 and 4.
constexpr std::uint8_t kCommunicationsClass = 0x02;
constexpr std::uint8_t kAbstractControlModel = 0x02;
constexpr std::uint8_t kAtCommandsV250 = 0x01;
constexpr std::uint8_t kDataClass = 0x0A;
constexpr std::uint8_t kClassInterfaceDescriptor = 0x24; // CS_INTERFACE
constexpr std::uint8_t kHeaderSubtype = 0x00;
constexpr std::uint8_t kCallManagementSubtype = 0x01;
constexpr std::uint8_t kAbstractControlSubtype = 0x02;
constexpr std::uint8_t kUnionSubtype = 0x06;
constexpr std::uint16_t kCdcRelease = 0x0120;
// Call management: the device handles none itself (a plain serial adapter).
constexpr std::uint8_t kCallCapabilities = 0x00;
// Abstract control management: the line coding, control line state and serial state requests
// (D1), and SEND_BREAK (D2).
constexpr std::uint8_t kAcmCapabilities = 0x06;
// A SERIAL_STATE notification is 10 bytes.
constexpr std::uint16_t kNotificationPacket = 16;

// The dummy UDC's endpoints "ep5in-int", "ep2out-bulk" and "ep1in-bulk".
constexpr std::uint8_t kNotificationAddress = 0x85;
constexpr std::uint8_t kBulkOutAddress = 0x02;
constexpr std::uint8_t kBulkInAddress = 0x81;

constexpr std::uint16_t kVendor = 0x1209; // pid.codes' test vendor and product
constexpr std::uint16_t kProduct = 0x0002;

void append(DescriptorBytes& bytes, std::initializer_list<std::uint8_t> descriptor)
{
    bytes.insert(bytes.end(), descriptor);
}

// USB sends 16-bit fields low byte first, so 0x0120 goes out as 0x20, 0x01.
std::uint8_t low(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value & 0xFF);
}

std::uint8_t high(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value >> 8);
}

struct Speed {
    std::uint16_t bulkPacket;
    std::uint8_t notificationInterval; // frames at full speed, 2^(n-1) microframes at high
};
// Both intervals come to 16 ms: 16 frames of 1 ms, or 2^(8-1) = 128 microframes of 125 us.
constexpr Speed kFullSpeed{64, 16};
constexpr Speed kHighSpeed{512, 8};

// The address alone decides the kind: the notification address gives an interrupt endpoint with
// the same packet size at both speeds, any other a bulk endpoint with the speed's packet size and
// interval 0. At high speed a bulk packet of 512 is written as 0x00, 0x02.
DescriptorBytes endpoint(std::uint8_t address, const Speed& speed)
{
    const bool notification = address == kNotificationAddress;
    const std::uint16_t packet = notification ? kNotificationPacket : speed.bulkPacket;
    return {USB_DT_ENDPOINT_SIZE,
            USB_DT_ENDPOINT,
            address,
            notification ? std::uint8_t{USB_ENDPOINT_XFER_INT}
                         : std::uint8_t{USB_ENDPOINT_XFER_BULK},
            low(packet),
            high(packet),
            notification ? speed.notificationInterval : std::uint8_t{0}};
}

DescriptorBytes configuration(const Speed& speed)
{
    DescriptorBytes bytes;
    // The 1 is this interface's endpoint count and must match the endpoint descriptors added
    // before the next interface.
    append(bytes, {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, kCommunicationsInterface, 0, 1,
                   kCommunicationsClass, kAbstractControlModel, kAtCommandsV250, 0});
    append(bytes,
           {5, kClassInterfaceDescriptor, kHeaderSubtype, low(kCdcRelease), high(kCdcRelease)});
    append(bytes, {5, kClassInterfaceDescriptor, kCallManagementSubtype, kCallCapabilities,
                   kDataInterface});
    append(bytes, {4, kClassInterfaceDescriptor, kAbstractControlSubtype, kAcmCapabilities});
    // The controlling interface comes first, then the one it governs.
    append(bytes,
           {5, kClassInterfaceDescriptor, kUnionSubtype, kCommunicationsInterface, kDataInterface});
    for (const std::uint8_t byte : endpoint(kNotificationAddress, speed)) {
        bytes.push_back(byte);
    }
    append(bytes,
           {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, kDataInterface, 0, 2, kDataClass, 0, 0, 0});
    for (const std::uint8_t address : {kBulkOutAddress, kBulkInAddress}) {
        const DescriptorBytes one = endpoint(address, speed);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    // The total counts the 9-byte head too, so it is known only once the body is built: 58 + 9 =
    // 67 bytes here. The head then goes in front; its last byte counts in units of 2 mA.
    const auto total = static_cast<std::uint16_t>(USB_DT_CONFIG_SIZE + bytes.size());
    // Bus-powered, 100 mA.
    const DescriptorBytes head{USB_DT_CONFIG_SIZE,
                               USB_DT_CONFIG,
                               low(total),
                               high(total),
                               2,
                               kConfigurationValue,
                               0,
                               USB_CONFIG_ATT_ONE,
                               50};
    bytes.insert(bytes.begin(), head.begin(), head.end());
    return bytes;
}

// The file name must be exactly the endpoint's name, as the gadget opens it under the mount. The
// bytes are a four-byte tag, low byte first, then the same endpoint at full and at high speed: 4 +
// 7 + 7 = 18.
AcmEndpoint gadgetEndpoint(const char* file, std::uint8_t address)
{
    AcmEndpoint endpointFile{file, {1, 0, 0, 0}};
    for (const Speed& speed : {kFullSpeed, kHighSpeed}) {
        const DescriptorBytes one = endpoint(address, speed);
        endpointFile.descriptors.insert(endpointFile.descriptors.end(), one.begin(), one.end());
    }
    return endpointFile;
}

// The length byte counts itself and the type byte, so "BenchTalk" gives 2 + 2 * 9 = 20. It holds
// at most 255, which limits the text to 126 characters.
DescriptorBytes stringDescriptor(const std::string& text)
{
    DescriptorBytes bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), USB_DT_STRING};
    for (const char c : text) {
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0}); // ASCII as UTF-16LE
    }
    return bytes;
}

} // namespace

AcmEndpoint notificationEndpoint()
{
    return gadgetEndpoint("ep5in-int", kNotificationAddress);
}

AcmEndpoint bulkOutEndpoint()
{
    return gadgetEndpoint("ep2out-bulk", kBulkOutAddress);
}

AcmEndpoint bulkInEndpoint()
{
    return gadgetEndpoint("ep1in-bulk", kBulkInAddress);
}

// Four zero bytes of tag, two configurations of 67 bytes and the 18-byte device descriptor make
// 156 bytes, which the gadget hands over in a single write.
DescriptorBytes acmDeviceConfiguration()
{
    DescriptorBytes bytes{0, 0, 0, 0};
    for (const Speed& speed : {kFullSpeed, kHighSpeed}) {
        const DescriptorBytes one = configuration(speed);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    // The class is named by the interfaces; manufacturer, product and serial strings 1 to 3.
    append(bytes,
           {USB_DT_DEVICE_SIZE, USB_DT_DEVICE, 0x00, 0x02, kCommunicationsClass, 0, 0, 64,
            low(kVendor), high(kVendor), low(kProduct), high(kProduct), 0x00, 0x01, 1, 2, 3, 1});
    return bytes;
}

// Indexes 1 to 3 must stay in step with those in the device descriptor. For an index with no
// string the gadget stalls the request.
std::optional<DescriptorBytes> acmString(std::uint8_t index, const std::string& serial)
{
    switch (index) {
    case 0:
        return DescriptorBytes{4, USB_DT_STRING, 0x09, 0x04}; // US English
    case 1:
        return stringDescriptor("BenchTalk");
    case 2:
        return stringDescriptor("USB-serial guest adapter");
    case 3:
        return stringDescriptor(serial);
    default:
        return std::nullopt;
    }
}
