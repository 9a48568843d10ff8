/*
 * Opens serial ports by resource name for the core: a name is parsed and mapped to a device node,
 * the node is opened, and the port is wrapped in a line that the connection then holds, the first
 * step that fails ending the open with its status.
 */
#include "asrl_transport.h"

#include "serial_connection.h"
#include "serial_names.h"
#include "serial_port.h"

#include <variant>

namespace asrl {

namespace {

OpenedConnection failed(ViStatus status)
{
    OpenedConnection connection;
    connection.status = status;
    return connection;
}

class AsrlBus final : public Bus {
  public:
    std::vector<std::string> resourceNames() override { return listSerialResources(); }

    OpenedConnection open(std::string_view name, std::chrono::milliseconds /*timeout*/) override
    {
        const ParsedResourceName parsed = parseResourceName(name);
        const auto* address = std::get_if<AsrlAddress>(&parsed.address);
        // A name that parses well but belongs to another interface leaves address null; it gets
        // the same status as a bad name, and has to be turned away before the dereference below.
        if (parsed.status != VI_SUCCESS || address == nullptr) {
            return failed(VI_ERROR_RSRC_NFOUND);
        }
        const std::string node = deviceNodeOf(*address, parsed.board);
        if (node.empty()) {
            return failed(VI_ERROR_RSRC_NFOUND);
        }
        SerialPort::Opened opened = SerialPort::open(node);
        if (viFailed(opened.status)) {
            return failed(opened.status);
        }
        auto line = std::make_shared<SerialLine>(std::move(opened.port), parsed.board, node);
        OpenedConnection connection;
        connection.connection = std::make_unique<SerialConnection>(
            std::move(line), canonicalResourceName(parsed.expanded));
        return connection;
    }
};

} // namespace

ViUInt16 AsrlTransport::interfaceType() const
{
    return VI_INTF_ASRL;
}

OpenedBus AsrlTransport::openBus()
{
    return {VI_SUCCESS, std::make_unique<AsrlBus>()};
}

} // namespace asrl
