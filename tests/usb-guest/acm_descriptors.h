// The descriptors of the emulated USB-serial adapter: a CDC abstract control model device,
// written from the CDC 1.2 and PSTN 1.2 documents (not from any host driver), as one
// communications interface (the header, call management, abstract control management and union
// functional descriptors, an interrupt-IN notification endpoint) and one data interface with
// bulk-OUT and bulk-IN. In GadgetFS's layout: the adapter hands the whole configuration to the
// kernel, which passes the functional descriptors to the host as they are (FunctionFS refuses
// class-specific interface descriptors).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using DescriptorBytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kCommunicationsInterface = 0;
constexpr std::uint8_t kDataInterface = 1;
constexpr std::uint8_t kConfigurationValue = 1;

// The endpoints, each on the dummy UDC endpoint of the same number and kind (GadgetFS names its
// endpoint files after them).
struct AcmEndpoint {
    const char* file;
    DescriptorBytes descriptors; // GadgetFS's endpoint configuration: tag 1, full, high speed
};
AcmEndpoint notificationEndpoint();
AcmEndpoint bulkOutEndpoint();
AcmEndpoint bulkInEndpoint();

// GadgetFS's device configuration: tag 0, the full-speed and the high-speed configurations, the
// device descriptor.
DescriptorBytes acmDeviceConfiguration();

// String descriptor `index` (0: the languages) or nothing for an index it lacks.
std::optional<DescriptorBytes> acmString(std::uint8_t index, const std::string& serial);
