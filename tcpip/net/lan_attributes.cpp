/*
 * Answers attribute reads for a LAN session from the endpoint recorded at its opening and from
 * socket options shared with the connection. Which attributes a session has depends on what was
 * filled in: has decides, and read asks it before touching any value. setLanSocketOption goes the
 * other way, changing the sockets first and then the flags that read reports.
 */
#include "lan_attributes.h"

#include "visa_extended_api.h"

namespace tcpip {

namespace {

ViBoolean boolean(bool on)
{
    return on ? VI_TRUE : VI_FALSE;
}

} // namespace

// Leaves port and deviceName unset; a caller whose sessions have them fills them in afterwards, as
// openHislip does.
LanEndpoint lanEndpoint(const TcpipAddress& address, std::uint16_t board, std::string resourceClass,
                        const TcpStream& stream)
{
    LanEndpoint endpoint;
    endpoint.board = board;
    endpoint.resourceClass = std::move(resourceClass);
    endpoint.address = stream.peerAddress();
    // A reverse lookup could wait on a resolver for as long as it likes; a literal's host name
    // is not worth that, so it stays empty.
    if (address.hostKind == TcpipAddress::Host::Name) {
        endpoint.hostname = address.host;
    }
    return endpoint;
}

LanAttributes::LanAttributes(LanEndpoint endpoint, std::shared_ptr<const LanSocketOptions> options)
    : m_endpoint(std::move(endpoint)), m_options(std::move(options))
{
}

AttributeRead LanAttributes::read(ViAttr attribute, void* value) const
{
    // Guards the dereferences below: port, deviceName and m_options are used unchecked, because
    // has is false for their attributes when they are missing.
    if (!has(attribute)) {
        return {VI_ERROR_NSUP_ATTR, {}};
    }
    switch (attribute) {
    case VI_ATTR_RSRC_CLASS:
        return putAttributeString(value, m_endpoint.resourceClass);
    case VI_ATTR_INTF_TYPE:
        return putAttribute<ViUInt16>(value, VI_INTF_TCPIP);
    case VI_ATTR_INTF_NUM:
        return putAttribute<ViUInt16>(value, m_endpoint.board);
    case VI_ATTR_INTF_INST_NAME:
        // Board 0 gives "TCPIP0".
        return putAttributeString(value, "TCPIP" + std::to_string(m_endpoint.board));
    case VI_ATTR_TCPIP_ADDR:
        return putAttributeString(value, m_endpoint.address);
    case VI_ATTR_TCPIP_HOSTNAME:
        return putAttributeString(value, m_endpoint.hostname);
    case VI_ATTR_TCPIP_PORT:
        return putAttribute<ViUInt16>(value, *m_endpoint.port);
    case VI_ATTR_TCPIP_DEVICE_NAME:
        return putAttributeString(value, *m_endpoint.deviceName);
    case VI_ATTR_TCPIP_NODELAY:
        return putAttribute<ViBoolean>(value, boolean(m_options->noDelay));
    case VI_ATTR_TCPIP_KEEPALIVE:
        return putAttribute<ViBoolean>(value, boolean(m_options->keepAlive));
    default:
        return {VI_ERROR_NSUP_ATTR, {}};
    }
}

// Must be kept in step with the switch in read: an attribute added only there is never reached,
// and one added only here ends in its default, VI_ERROR_NSUP_ATTR.
bool LanAttributes::has(ViAttr attribute) const
{
    switch (attribute) {
    case VI_ATTR_RSRC_CLASS:
    case VI_ATTR_INTF_TYPE:
    case VI_ATTR_INTF_NUM:
    case VI_ATTR_INTF_INST_NAME:
    case VI_ATTR_TCPIP_ADDR:
    case VI_ATTR_TCPIP_HOSTNAME:
        return true;
    case VI_ATTR_TCPIP_PORT:
        return m_endpoint.port.has_value();
    case VI_ATTR_TCPIP_DEVICE_NAME:
        return m_endpoint.deviceName.has_value();
    case VI_ATTR_TCPIP_NODELAY:
    case VI_ATTR_TCPIP_KEEPALIVE:
        return m_options != nullptr;
    default:
        return false;
    }
}

std::optional<ViStatus> setLanSocketOption(std::initializer_list<TcpStream*> streams,
                                           LanSocketOptions& options, ViAttr attribute,
                                           ViAttrState value)
{
    // An empty optional means the attribute is not handled here, which a caller can tell from a
    // handled one that failed.
    if (attribute != VI_ATTR_TCPIP_NODELAY && attribute != VI_ATTR_TCPIP_KEEPALIVE) {
        return std::nullopt;
    }
    // Checked before any socket is touched; a value such as 2 is refused, not taken as true.
    if (value != VI_TRUE && value != VI_FALSE) {
        return VI_ERROR_NSUP_ATTR_STATE;
    }
    const bool on = value == VI_TRUE;
    const bool noDelay = attribute == VI_ATTR_TCPIP_NODELAY;
    for (TcpStream* stream : streams) {
        const ViStatus status = noDelay ? stream->setNoDelay(on) : stream->setKeepAlive(on);
        if (status != VI_SUCCESS) {
            return status;
        }
    }
    (noDelay ? options.noDelay : options.keepAlive) = on;
    return VI_SUCCESS;
}

std::optional<ViStatus> setLanSocketOption(TcpStream& stream, LanSocketOptions& options,
                                           ViAttr attribute, ViAttrState value)
{
    return setLanSocketOption({&stream}, options, attribute, value);
}

} // namespace tcpip
