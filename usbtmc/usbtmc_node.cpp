/*
 * Drives an instrument through the device node of the kernel's usbtmc driver, with plain read()
 * and write() for the data and ioctls for the rest. kernelDriverNode finds the node in sysfs, open
 * makes an object that owns the descriptor, and the transfers run on that. Each operation sets the
 * time-out first, because it is a setting of the driver and not an argument of the call. A
 * transfer that times out is aborted; if the abort fails too, a flag makes the next write clear
 * the device before it sends.
 */
#include "usbtmc_node.h"

#include "call_log.h"
#include "usbtmc_log.h"

#include <linux/usb/tmc.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace usbtmc {

namespace {

namespace fs = std::filesystem;

// The driver refuses time-outs below 100 ms.
constexpr unsigned kShortestDriverTimeoutMs = 100;
// Caps the read buffer, so a very large maxBytes does not allocate all of its memory up front.
constexpr std::size_t kMaxRequest = 64 * 1024;

// Errors not listed become VI_ERROR_IO. Callers for which an error means something narrower test
// for it first: open for ENOENT, usb488 for EPERM and ENOTTY.
ViStatus statusFromErrno(int error)
{
    switch (error) {
    case ETIMEDOUT:
        return VI_ERROR_TMO;
    case ENODEV:
    case ESHUTDOWN:
        return VI_ERROR_CONN_LOST;
    case EACCES:
    case EPERM:
        return VI_ERROR_NPERMISSION;
    case ENOMEM:
        return VI_ERROR_ALLOC;
    default:
        return VI_ERROR_IO;
    }
}

// strerrorname_np is a glibc extension that gives the symbol, such as "ETIMEDOUT", and null for a
// number it does not know.
const char* errnoName(int error)
{
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : "unknown";
}

// A string attribute of the USB device ("manufacturer", "product"), as the kernel read it.
std::string deviceString(const UsbtmcInterface& interface, const char* attribute)
{
    // "1-2.3:1.0" is cut at the colon to "1-2.3", the device whose directory holds the attribute
    // files. Where the attribute cannot be read, the result is an empty string.
    const std::string device = interface.sysfsName.substr(0, interface.sysfsName.find(':'));
    std::ifstream file(fs::path("/sys/bus/usb/devices") / device / attribute);
    std::string text;
    std::getline(file, text);
    return text;
}

} // namespace

// Answers from sysfs alone, without opening the node. Another driver, no driver or an unreadable
// directory all give nullopt.
std::optional<std::string> kernelDriverNode(const UsbtmcInterface& interface)
{
    if (interface.sysfsName.empty()) {
        return std::nullopt;
    }
    const fs::path sysfs = fs::path("/sys/bus/usb/devices") / interface.sysfsName;
    std::error_code error;
    // The link's target ends in the driver's name. A link that cannot be read gives an empty path,
    // which fails the name test too.
    if (fs::read_symlink(sysfs / "driver", error).filename() != "usbtmc" || error) {
        return std::nullopt;
    }
    // With an error code passed, a directory that cannot be opened gives an end iterator, so the
    // loop is skipped. An entry "usbtmc0" gives "/dev/usbtmc0".
    for (const auto& entry : fs::directory_iterator(sysfs / "usbmisc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("usbtmc")) {
            return "/dev/" + name;
        }
    }
    return std::nullopt;
}

// Takes over fd, which the destructor closes.
UsbtmcNode::UsbtmcNode(int fd, const UsbtmcInterface& interface, std::string node)
    : m_fd(fd), m_resource(interface.name), m_node(std::move(node))
{
    m_description.resourceName = interface.name;
    m_description.vendorId = interface.vendorId;
    m_description.productId = interface.productId;
    m_description.serialNumber = interface.serial;
    m_description.manufacturerName = deviceString(interface, "manufacturer");
    m_description.modelName = deviceString(interface, "product");
    m_description.interfaceNumber = interface.interfaceNumber;
    m_description.usb488 = interface.usb488;
    // The driver refuses (EPERM) what the device's capabilities leave out.
    m_description.trigger = interface.usb488;
    m_description.remoteLocal = interface.usb488;
    m_description.maxInterruptSize = interface.interruptInPacketSize;
}

ViStatus UsbtmcNode::open(const UsbtmcInterface& interface, const std::string& node,
                          std::unique_ptr<UsbtmcNode>& opened)
{
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since building the log line may overwrite errno.
        const int error = errno;
        // The node's own permission, apart from the USB device's: the udev rule grants both.
        const ViStatus status = error == ENOENT ? VI_ERROR_RSRC_NFOUND : statusFromErrno(error);
        CallLogLine(kLogVariable, "usbtmcFailure")
            .hex("data", interface.name)
            .word("step", "open " + node)
            .word("reason", "the kernel's usbtmc driver holds the instrument")
            .word("errno", errnoName(error))
            .write(status);
        return status;
    }
    opened.reset(new UsbtmcNode(fd, interface, node));
    return VI_SUCCESS;
}

UsbtmcNode::~UsbtmcNode()
{
    ::close(m_fd);
}

// Logs the failure and returns its status, so a caller can return the result directly. It starts
// no recovery: aborts and clears are left to the caller.
ViStatus UsbtmcNode::failed(const char* step, int error)
{
    const ViStatus status = statusFromErrno(error);
    CallLogLine(kLogVariable, "usbtmcFailure")
        .hex("data", m_resource)
        .word("step", std::string(step) + " " + m_node)
        .word("reason", std::strerror(error))
        .word("errno", errnoName(error))
        .write(status);
    return status;
}

// The driver keeps its time-out between calls, so the last value set is remembered, after raising
// it to the minimum: 30 ms is set as 100, and a following 50 needs no ioctl. On false, errno is
// still the ioctl's.
bool UsbtmcNode::setDriverTimeout(std::uint32_t timeoutMs)
{
    timeoutMs = std::max(timeoutMs, kShortestDriverTimeoutMs);
    if (m_driverTimeoutMs == timeoutMs) {
        return true; // one ioctl less per call: the round trip's cost is a few system calls
    }
    if (ioctl(m_fd, USBTMC_IOCTL_SET_TIMEOUT, &timeoutMs) != 0) {
        // The driver's value is now treated as unknown, so the next call sets it again.
        m_driverTimeoutMs.reset();
        return false;
    }
    m_driverTimeoutMs = timeoutMs;
    return true;
}

// A failed abort is logged but not returned, because the caller reports the time-out that led to
// it. The flag then stays set until a clear succeeds.
void UsbtmcNode::abort(unsigned long request, const char* step)
{
    if (ioctl(m_fd, request) != 0) {
        failed(step, errno);
        m_needsClear = true;
    }
}

ViStatus UsbtmcNode::write(std::string_view bytes, bool endOfMessage,
                           std::chrono::milliseconds timeout)
{
    // One write() is one transfer at the driver, so the call's time-out is the driver's.
    if (!setDriverTimeout(static_cast<std::uint32_t>(timeout.count()))) {
        return failed("set time-out", errno);
    }
    if (m_needsClear) {
        // A device that does not take the clear either may still take the message.
        m_needsClear = ioctl(m_fd, USBTMC_IOCTL_CLEAR) != 0;
        if (m_needsClear) {
            failed("clear", errno);
        }
    }
    // END is also a lasting driver setting, changed only when this call differs from the last. It
    // is recorded after the ioctl succeeds, so a failed change is tried again.
    if (m_endOfMessage != endOfMessage) {
        std::uint8_t eom = endOfMessage ? 1 : 0;
        if (ioctl(m_fd, USBTMC_IOCTL_EOM_ENABLE, &eom) != 0) {
            return failed("set END", errno);
        }
        m_endOfMessage = endOfMessage;
    }
    std::size_t offset = 0;
    // write() may accept fewer bytes than offered; the rest follows from offset. Empty input skips
    // the loop and sends nothing.
    while (offset < bytes.size()) {
        const ssize_t written = ::write(m_fd, bytes.data() + offset, bytes.size() - offset);
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            // The status is taken before the abort, which makes system calls of its own.
            const ViStatus status = failed("write", error);
            if (error == ETIMEDOUT) {
                abort(USBTMC_IOCTL_ABORT_BULK_OUT, "abort bulk-OUT");
            }
            return status;
        }
        offset += static_cast<std::size_t>(written);
    }
    return VI_SUCCESS;
}

// Gathers read() calls until END or maxBytes. Any failure drops what has already arrived, so an
// error status never comes with part of a message.
UsbtmcNode::ReadResult UsbtmcNode::read(std::size_t maxBytes, std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    ReadResult result;
    std::vector<char> buffer(std::min(maxBytes, kMaxRequest));
    bool endOfMessage = false;
    while (!endOfMessage && result.data.size() < maxBytes) {
        // The first read() gets the whole time-out, any further one what is left of it.
        const auto wait = result.data.empty() ? static_cast<std::uint32_t>(timeout.count())
                                              : deadline.remainingMs();
        if (!setDriverTimeout(wait)) {
            result.status = failed("set time-out", errno);
            result.data.clear();
            return result;
        }
        // For maxBytes 100000 the first request is 65536 bytes; if it is filled without END, the
        // next asks for the remaining 34464.
        const std::size_t wanted = std::min(maxBytes - result.data.size(), buffer.size());
        const ssize_t received = ::read(m_fd, buffer.data(), wanted);
        if (received < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            result.status = failed("read", error);
            if (error == ETIMEDOUT) {
                abort(USBTMC_IOCTL_ABORT_BULK_IN, "abort bulk-IN");
            }
            result.data.clear();
            return result;
        }
        result.data.append(buffer.data(), static_cast<std::size_t>(received));
        // The driver tells whether the last transfer carried END; where it cannot, a transfer
        // shorter than asked for is the end.
        std::uint8_t attributes = 0;
        endOfMessage = ioctl(m_fd, USBTMC_IOCTL_MSG_IN_ATTR, &attributes) == 0
                           ? (attributes & 0x01) != 0
                           : static_cast<std::size_t>(received) < wanted;
        if (received == 0 && !endOfMessage) {
            result.status = failed("read", EIO); // no data and no END: asking again would loop
            result.data.clear();
            return result;
        }
    }
    // END arriving with the last byte that fits still counts as complete. Otherwise the caller
    // learns that only its limit stopped the read.
    result.status = endOfMessage ? VI_SUCCESS : VI_SUCCESS_MAX_CNT;
    return result;
}

ViStatus UsbtmcNode::clear(std::chrono::milliseconds timeout)
{
    if (!setDriverTimeout(static_cast<std::uint32_t>(timeout.count()))) {
        return failed("set time-out", errno);
    }
    if (ioctl(m_fd, USBTMC_IOCTL_CLEAR) != 0) {
        // The next write repeats the clear before sending.
        m_needsClear = true;
        return failed("clear", errno);
    }
    m_needsClear = false;
    return VI_SUCCESS;
}

// Common path of the USB488 requests. An interface without that protocol is refused before any
// ioctl, and a request the driver does not support returns VI_ERROR_NSUP_OPER without a log line.
ViStatus UsbtmcNode::usb488(unsigned long request, const char* step,
                            std::chrono::milliseconds timeout, void* argument)
{
    if (!m_description.usb488) {
        return VI_ERROR_NSUP_OPER;
    }
    if (!setDriverTimeout(static_cast<std::uint32_t>(timeout.count()))) {
        return failed("set time-out", errno);
    }
    if (ioctl(m_fd, request, argument) != 0) {
        const int error = errno;
        // The driver answers EPERM for a request the device's capabilities leave out.
        return error == EPERM || error == ENOTTY ? VI_ERROR_NSUP_OPER : failed(step, error);
    }
    return VI_SUCCESS;
}

ViStatus UsbtmcNode::readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout)
{
    // A local byte leaves the caller's statusByte untouched on failure.
    unsigned char byte = 0;
    const ViStatus status = usb488(USBTMC488_IOCTL_READ_STB, "read status byte", timeout, &byte);
    if (status == VI_SUCCESS) {
        statusByte = byte;
    }
    return status;
}

ViStatus UsbtmcNode::assertTrigger(std::chrono::milliseconds timeout)
{
    return usb488(USBTMC488_IOCTL_TRIGGER, "trigger", timeout);
}

ViStatus UsbtmcNode::remote(RemoteRequest request, std::chrono::milliseconds timeout)
{
    // The REN ioctl reads this byte: 1 asserts the line, 0 releases it.
    unsigned char ren = 0;
    switch (request) {
    case RemoteRequest::AssertRen:
        ren = 1;
        return usb488(USBTMC488_IOCTL_REN_CONTROL, "REN control", timeout, &ren);
    case RemoteRequest::DeassertRen:
        return usb488(USBTMC488_IOCTL_REN_CONTROL, "REN control", timeout, &ren);
    case RemoteRequest::GoToLocal:
        return usb488(USBTMC488_IOCTL_GOTO_LOCAL, "go to local", timeout);
    case RemoteRequest::LocalLockout:
        return usb488(USBTMC488_IOCTL_LOCAL_LOCKOUT, "local lockout", timeout);
    }
    // Reached only by a value outside the cases above.
    return VI_ERROR_NSUP_OPER;
}

} // namespace usbtmc
