/*
 * Finds the device node of an interface through sysfs and runs a connection on it. The lookup
 * follows the interface's driver link and gives a node path; `open` turns that path into a
 * descriptor, which the connection then owns and closes. The constructor builds the description
 * from sysfs strings and the driver's capability bits. Service requests and status bytes take a
 * separate route when the interface has an interrupt-IN endpoint, and the plain message route
 * otherwise.
 */
#include "node_connection.h"

#include "node_errors.h"
#include "usbtmc_description.h"
#include "usbtmc_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace usbtmc {

namespace {

namespace fs = std::filesystem;

// A string attribute of the USB device ("manufacturer", "product"), as the kernel read it.
std::string deviceString(const UsbtmcInterface& interface, const char* attribute)
{
    // "1-2.4:1.0" is cut to "1-2.4", the device that owns the interface; a name without a colon is
    // kept whole.
    const std::string device = interface.sysfsName.substr(0, interface.sysfsName.find(':'));
    std::ifstream file(fs::path("/sys/bus/usb/devices") / device / attribute);
    std::string text;
    std::getline(file, text);
    return text;
}

} // namespace

std::optional<std::string> kernelDriverNode(const UsbtmcInterface& interface)
{
    if (interface.sysfsName.empty()) {
        return std::nullopt;
    }
    const fs::path sysfs = fs::path("/sys/bus/usb/devices") / interface.sysfsName;
    std::error_code error;
    // The last part of the link's target is the name of the bound driver. With no driver bound the
    // read fails and gives an empty path, which does not match either.
    if (fs::read_symlink(sysfs / "driver", error).filename() != "usbtmc" || error) {
        return std::nullopt;
    }
    // A directory that cannot be opened sets `error` and gives an empty range, so the lookup ends
    // with no node instead of an exception.
    for (const auto& entry : fs::directory_iterator(sysfs / "usbmisc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("usbtmc")) {
            return "/dev/" + name;
        }
    }
    return std::nullopt;
}

NodeConnection::NodeConnection(int fd, const UsbtmcInterface& interface)
    : m_fd(fd), m_pipes(fd, interface, m_interrupt), m_messages(m_pipes, interface)
{
    // The driver read the capabilities when it took the device: no request on the bus here.
    Usb488Capabilities usb488;
    // The bits count only for an interface whose protocol is USB488; otherwise, or when the driver
    // does not give them, the capabilities keep their defaults.
    if (const std::optional<std::uint8_t> bits = m_pipes.driverCapabilities();
        bits && interface.usb488) {
        usb488 = usb488CapabilitiesFromBits(*bits);
    }
    m_description = describeInterface(interface, deviceString(interface, "manufacturer"),
                                      deviceString(interface, "product"), usb488);
    if (interface.interruptIn != 0) {
        m_requests = std::make_unique<NodeServiceRequests>(fd);
    }
}

ViStatus NodeConnection::watchServiceRequests(ServiceRequestSink* sink)
{
    return m_requests ? m_requests->watch(sink) : VI_ERROR_NSUP_OPER;
}

ViStatus NodeConnection::readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout)
{
    if (!m_requests) {
        return UsbtmcMessageConnection::readStatusByte(statusByte, timeout);
    }
    // The plain status read is passed in as a callback, so the request watcher decides whether it
    // is run.
    return m_requests->readStatusByte(statusByte, [&](std::uint8_t& read) {
        return UsbtmcMessageConnection::readStatusByte(read, timeout);
    });
}

ViStatus NodeConnection::open(const UsbtmcInterface& interface, const std::string& node,
                              std::unique_ptr<NodeConnection>& opened)
{
    // O_CLOEXEC keeps the descriptor out of programs this process starts, which would otherwise
    // hold the node open.
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // errno is taken first, before the logging can change it.
        const PipeResult result = pipeResultOfErrno(errno);
        const ViStatus status = statusOf(result.error);
        logFailure(interface.name, "open " + node,
                   "the kernel's usbtmc driver holds the instrument", "errno", result.cause,
                   status);
        return status;
    }
    // The constructor is private, so make_unique cannot reach it. From here the object owns the
    // descriptor.
    opened.reset(new NodeConnection(fd, interface));
    return VI_SUCCESS;
}

NodeConnection::~NodeConnection()
{
    // It has to go before the close: the system may give a closed descriptor's number to another
    // file, which the thread would then poll.
    m_requests.reset(); // its thread polls the node
    ::close(m_fd);
}

} // namespace usbtmc
