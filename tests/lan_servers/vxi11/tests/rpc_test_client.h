// A blocking ONC RPC client over TCP for the server's own tests: one call at a time, each
// reply's header checked and its results handed back. Peers (tests/lan/vxi11_server_peers*)
// check the encoding itself; this checks what the server does.
#pragma once

#include "rpc_message.h"
#include "xdr.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class RpcTestClient {
  public:
    // Connects to 127.0.0.1:port; check connected().
    explicit RpcTestClient(std::uint16_t port);
    ~RpcTestClient();
    RpcTestClient(const RpcTestClient&) = delete;
    RpcTestClient& operator=(const RpcTestClient&) = delete;

    bool connected() const { return m_socket >= 0; }

    struct Reply {
        std::uint32_t xid = 0;
        std::uint32_t acceptStat = 0;
        std::string results;
        int fragments = 0;
    };
    // Sends a call and returns the next reply record, or nothing when the connection closes
    // or nothing comes within `wait`.
    std::optional<Reply> call(std::uint32_t program, std::uint32_t procedure,
                              const std::string& arguments,
                              std::chrono::milliseconds wait = std::chrono::seconds{5},
                              std::uint32_t version = 1);
    void send(std::uint32_t program, std::uint32_t procedure, const std::string& arguments,
              std::uint32_t version = 1);
    std::optional<Reply> receive(std::chrono::milliseconds wait);
    std::uint32_t lastXid() const { return m_xid; }

  private:
    int m_socket = -1;
    std::uint32_t m_xid = 0x1000;
    std::string m_buffer;
};

// The arguments of the core calls, as a client packs them.
namespace core_args {
std::string createLink(const std::string& device, bool lockDevice = false,
                       std::uint32_t lockTimeoutMs = 0);
std::string write(std::int32_t link, const std::string& data, std::uint32_t flags,
                  std::uint32_t ioTimeoutMs = 1000, std::uint32_t lockTimeoutMs = 0);
std::string read(std::int32_t link, std::uint32_t requestSize, std::uint32_t flags = 0,
                 char termChar = 0, std::uint32_t ioTimeoutMs = 1000,
                 std::uint32_t lockTimeoutMs = 0);
std::string generic(std::int32_t link, std::uint32_t flags = 0, std::uint32_t lockTimeoutMs = 0);
std::string lock(std::int32_t link, std::uint32_t flags, std::uint32_t lockTimeoutMs);
std::string link(std::int32_t link);
} // namespace core_args
