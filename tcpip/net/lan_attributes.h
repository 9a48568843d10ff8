// The attributes every LAN session answers (its interface, its class, the host it reached), and
// the socket options a program may set on it. A protocol whose sessions answer more (VXI-11's
// device name is here; HiSLIP's version is not) derives from LanAttributes, answers its own
// and hands the rest to it.
#pragma once

#include "tcp_stream.h"
#include "transport.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace tcpip {

// TCP_NODELAY and SO_KEEPALIVE as the session last set them: shared by the connection, which
// sets them on its socket, and its attributes, which read them back.
struct LanSocketOptions {
    std::atomic<bool> noDelay{true};
    std::atomic<bool> keepAlive{false};
};

// What the resource name and the connection say of a session, once it is open.
struct LanEndpoint {
    std::uint16_t board = 0;
    std::string resourceClass;             // "INSTR", "SOCKET"
    std::string address;                   // the peer's numeric address (VI_ATTR_TCPIP_ADDR)
    std::string hostname;                  // the host as the name gave it, when it gave a name
    std::optional<std::uint16_t> port;     // VI_ATTR_TCPIP_PORT, for the classes that have one
    std::optional<std::string> deviceName; // VI_ATTR_TCPIP_DEVICE_NAME, INSTR only
};

// The endpoint of a connected stream for the name that reached it.
LanEndpoint lanEndpoint(const TcpipAddress& address, std::uint16_t board, std::string resourceClass,
                        const TcpStream& stream);

class LanAttributes : public BusAttributes {
  public:
    // `options` null: a session without settable socket options (NODELAY and KEEPALIVE are
    // then not its attributes).
    LanAttributes(LanEndpoint endpoint, std::shared_ptr<const LanSocketOptions> options);

    AttributeRead read(ViAttr attribute, void* value) const override;
    bool has(ViAttr attribute) const override;

    const LanEndpoint& endpoint() const { return m_endpoint; }

  private:
    LanEndpoint m_endpoint;
    std::shared_ptr<const LanSocketOptions> m_options;
};

// setBusAttribute for VI_ATTR_TCPIP_NODELAY and VI_ATTR_TCPIP_KEEPALIVE: sets the sockets and
// `options` (no bus I/O, so safe under the server's lock); none for any other attribute. A
// session on several sockets names them all: `options` changes only once every one is set.
std::optional<ViStatus> setLanSocketOption(std::initializer_list<TcpStream*> streams,
                                           LanSocketOptions& options, ViAttr attribute,
                                           ViAttrState value);
std::optional<ViStatus> setLanSocketOption(TcpStream& stream, LanSocketOptions& options,
                                           ViAttr attribute, ViAttrState value);

} // namespace tcpip
