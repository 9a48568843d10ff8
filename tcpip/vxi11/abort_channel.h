// The VXI-11 abort channel: a second connection, made when first needed, on which device_abort
// ends the call the core channel is waiting for.
#pragma once

#include "rpc_channel.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vxi11 {

class AbortChannel {
  public:
    AbortChannel(std::string host, std::uint16_t port) : m_host(std::move(host)), m_port(port) {}

    // From any thread, by `deadline`; VI_ERROR_NSUP_OPER when the server has no abort port.
    ViStatus abort(std::uint32_t link, const Deadline& deadline);

  private:
    std::string m_host;
    std::uint16_t m_port;
    std::mutex m_mutex;
    std::unique_ptr<RpcChannel> m_rpc;
};

} // namespace vxi11
