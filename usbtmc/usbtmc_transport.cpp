#include "usbtmc_transport.h"

#include "resource_names.h"
#include "usbtmc_instrument.h"
#include "usbtmc_node.h"
#include "usbtmc_session.h"

#include <libusb.h>

#include <algorithm>

namespace usbtmc {

UsbtmcBus::UsbtmcBus(libusb_context* context) : m_context(context) {}

UsbtmcBus::~UsbtmcBus()
{
    // The scan's device references go before the context that made them.
    m_scan.reset();
    if (m_context != nullptr) {
        libusb_exit(m_context);
    }
}

std::vector<std::string> UsbtmcBus::resourceNames()
{
    m_scan = std::make_unique<UsbtmcScan>(m_context);
    std::vector<std::string> names;
    for (const UsbtmcInterface& interface : m_scan->interfaces()) {
        names.push_back(interface.name);
    }
    return names;
}

const UsbtmcInterface* UsbtmcBus::findInScan(std::string_view name) const
{
    if (!m_scan) {
        return nullptr;
    }
    const auto& interfaces = m_scan->interfaces();
    const auto found = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& entry) {
        return sameResource(name, entry.name);
    });
    return found == interfaces.end() ? nullptr : &*found;
}

OpenedConnection UsbtmcBus::open(std::string_view name, std::chrono::milliseconds)
{
    // Opens follow a search, so its scan usually has the device; reading every device's serial
    // again for each open would cost a round of control transfers per instrument. A name the
    // scan does not have (a device plugged in since, or no search yet), or a device that has
    // gone since (unplugged, perhaps plugged in again), is looked for in a new scan.
    OpenedConnection opened{VI_ERROR_RSRC_NFOUND, nullptr};
    if (const UsbtmcInterface* interface = findInScan(name)) {
        opened = openInterface(*interface);
    }
    if (opened.status == VI_ERROR_RSRC_NFOUND || opened.status == VI_ERROR_CONN_LOST) {
        m_scan = std::make_unique<UsbtmcScan>(m_context);
        if (const UsbtmcInterface* interface = findInScan(name)) {
            opened = openInterface(*interface);
        }
    }
    return opened;
}

OpenedConnection UsbtmcBus::openInterface(const UsbtmcInterface& interface)
{
    // Where the kernel's driver holds the instrument, through its device node: detaching the
    // driver would end the session of every other program using it.
    if (const std::optional<std::string> node = kernelDriverNode(interface)) {
        std::unique_ptr<UsbtmcNode> opened;
        const ViStatus status = UsbtmcNode::open(interface, *node, opened);
        return {status, std::move(opened)};
    }
    std::shared_ptr<UsbtmcInstrument> device = m_openDevices[interface.name].lock();
    if (!device) {
        std::unique_ptr<UsbtmcInstrument> instrument;
        const ViStatus status = UsbtmcInstrument::open(interface, instrument);
        if (viFailed(status)) {
            return {status, nullptr};
        }
        device = std::move(instrument);
        m_openDevices[interface.name] = device;
    }
    return {VI_SUCCESS, std::make_unique<UsbtmcSession>(std::move(device))};
}

OpenedBus UsbtmcTransport::openBus()
{
    // A machine with no USB bus at all still has a resource manager; it just finds nothing.
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        context = nullptr;
    }
    return {VI_SUCCESS, std::make_unique<UsbtmcBus>(context)};
}

} // namespace usbtmc
