/*
 * Finds a USB device by bus and address, claims its interface 0 and sends it two bulk-OUT
 * transfers, each built by header and padded by sendAll. Errors travel as text: an empty string
 * means success so far, and the first failure skips the remaining sends but not the release of
 * what was opened.
 */
#include "abandoned_read.h"

#include <libusb.h>

#include <vector>

namespace {

// The emulated instrument's endpoints, as its descriptors give them.
constexpr unsigned char kBulkOut = 0x02;
constexpr int kTimeoutMs = 1000;

// A bulk-OUT header: MsgID, bTag, its inverse, TransferSize, then EOM for a message.
std::vector<unsigned char> header(unsigned char msgId, unsigned char tag, std::uint32_t size,
                                  bool endOfMessage)
{
    std::vector<unsigned char> bytes{msgId, tag, static_cast<unsigned char>(~tag), 0};
    // Least significant byte first: a size of 300 becomes 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<unsigned char>(size >> (8 * i)));
    }
    bytes.insert(bytes.end(), {static_cast<unsigned char>(endOfMessage ? 1 : 0), 0, 0, 0});
    return bytes;
}

bool isDevice(libusb_device* candidate, const GuestDevice& device)
{
    return libusb_get_bus_number(candidate) == device.bus &&
           libusb_get_device_address(candidate) == device.address;
}

std::string sendAll(libusb_device_handle* handle, std::vector<unsigned char> transfer)
{
    // Zeros fill the transfer up to a multiple of four: a 12-byte header and the 6 bytes of
    // "*IDN?\n" make 18, sent as 20. The size in the header stays 6, which tells padding from
    // message.
    transfer.resize((transfer.size() + 3) / 4 * 4, 0);
    int sent = 0;
    const int error = libusb_bulk_transfer(handle, kBulkOut, transfer.data(),
                                           static_cast<int>(transfer.size()), &sent, kTimeoutMs);
    return error == LIBUSB_SUCCESS ? std::string() : libusb_error_name(error);
}

} // namespace

std::string abandonRead(const GuestDevice& device, const std::string& command,
                        std::uint32_t answerSize)
{
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        return "libusb_init failed";
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
        if (isDevice(list[i], device) && libusb_open(list[i], &handle) != LIBUSB_SUCCESS) {
            handle = nullptr;
        }
    }
    // The 1 drops the list's reference to each device; a handle opened above holds its own, so it
    // stays usable.
    libusb_free_device_list(list, 1);
    std::string error = handle == nullptr ? "cannot open " + device.port : "";
    if (handle != nullptr && libusb_claim_interface(handle, 0) != LIBUSB_SUCCESS) {
        error = "cannot claim " + device.port;
    }
    if (error.empty()) {
        const std::string message = command + "\n";
        std::vector<unsigned char> transfer =
            header(1, 201, static_cast<std::uint32_t>(message.size()), true);
        transfer.insert(transfer.end(), message.begin(), message.end());
        error = sendAll(handle, transfer);
    }
    if (error.empty()) {
        // A bare header with no payload, asking for up to answerSize bytes, and sent only if the
        // query went out without error.
        error = sendAll(handle, header(2, 202, answerSize, false));
    }
    if (handle != nullptr) {
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    }
    libusb_exit(context);
    return error;
}
