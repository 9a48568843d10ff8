#include "usbtmc_transport.h"

#include "libusb_device.h"
#include "libusb_session.h"
#include "node_connection.h"
#include "resource_names.h"

#include <libusb.h>

#include <algorithm>
#include <mutex>

namespace usbtmc {

namespace {

// libusb counts its contexts in its Linux backend without a lock of its own between
// libusb_init and libusb_exit (1.0.26 asserts when a count runs out): resource managers made
// and closed on several threads at once take turns here.
std::mutex& contextTurn()
{
    static std::mutex turn;
    return turn;
}

} // namespace

UsbtmcBus::UsbtmcBus(libusb_context* context)
    : m_context(context, [](libusb_context* owned) {
          if (owned != nullptr) {
              const std::lock_guard<std::mutex> turn(contextTurn());
              libusb_exit(owned);
          }
      })
{
}

UsbtmcBus::~UsbtmcBus()
{
    // The scan's device references go before the context that made them.
    m_scan.reset();
}

std::vector<std::string> UsbtmcBus::resourceNames()
{
    m_scan = std::make_unique<UsbtmcScan>(m_context.get());
    std::vector<std::string> names;
    for (const UsbtmcInterface& interface : m_scan->interfaces()) {
        names.push_back(interface.name);
    }
    return names;
}

const LibusbInterface* UsbtmcBus::findInScan(std::string_view name) const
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
    if (const LibusbInterface* interface = findInScan(name)) {
        opened = openInterface(*interface);
    }
    if (opened.status == VI_ERROR_RSRC_NFOUND || opened.status == VI_ERROR_CONN_LOST) {
        m_scan = std::make_unique<UsbtmcScan>(m_context.get());
        if (const LibusbInterface* interface = findInScan(name)) {
            opened = openInterface(*interface);
        }
    }
    return opened;
}

OpenedConnection UsbtmcBus::openInterface(const LibusbInterface& interface)
{
    // Where the kernel's driver holds the instrument, through its device node: detaching the
    // driver would end the session of every other program using it.
    if (const std::optional<std::string> node = kernelDriverNode(interface)) {
        std::unique_ptr<NodeConnection> opened;
        const ViStatus status = NodeConnection::open(interface, *node, opened);
        return {status, std::move(opened)};
    }
    std::shared_ptr<LibusbDevice> device = m_openDevices[interface.name].lock();
    if (!device) {
        std::unique_ptr<LibusbDevice> instrument;
        const ViStatus status = LibusbDevice::open(interface, m_context, instrument);
        if (viFailed(status)) {
            return {status, nullptr};
        }
        device = std::move(instrument);
        m_openDevices[interface.name] = device;
    }
    return {VI_SUCCESS, std::make_unique<LibusbSession>(std::move(device))};
}

OpenedBus UsbtmcTransport::openBus()
{
    // A machine with no USB bus at all still has a resource manager; it just finds nothing.
    libusb_context* context = nullptr;
    const std::lock_guard<std::mutex> turn(contextTurn());
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        context = nullptr;
    }
    return {VI_SUCCESS, std::make_unique<UsbtmcBus>(context)};
}

} // namespace usbtmc
