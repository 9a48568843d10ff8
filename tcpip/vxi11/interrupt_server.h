// The VXI-11 interrupt channel, served by the library: a TCP listener of its own on the address
// the core channel goes out from, to which the device connects and sends device_intr_srq calls
// (one-way: never answered). A call with this link's handle tells the sink; anything else,
// a truncated call included, is dropped.
#pragma once

#include "call_cut.h"
#include "transport.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vxi11 {

class InterruptServer {
  public:
    // Listens on `localAddress` (IPv4 text), any port; null when it cannot.
    static std::unique_ptr<InterruptServer> listen(const std::string& localAddress,
                                                   std::string handle);
    ~InterruptServer();
    InterruptServer(const InterruptServer&) = delete;
    InterruptServer& operator=(const InterruptServer&) = delete;

    std::uint32_t address() const { return m_address; } // host order
    std::uint16_t port() const { return m_port; }
    const std::string& handle() const { return m_handle; }
    void setSink(ServiceRequestSink* sink);

  private:
    InterruptServer(int listener, std::uint32_t address, std::uint16_t port, std::string handle);
    void serve();
    // Each whole record in `pending`: a device_intr_srq with our handle tells the sink.
    void takeRecords(std::string& pending);

    int m_listener = -1;
    std::uint32_t m_address = 0;
    std::uint16_t m_port = 0;
    std::string m_handle;
    descriptor_io::CallCut m_stop;
    std::mutex m_mutex;
    ServiceRequestSink* m_sink = nullptr;
    std::thread m_thread;
};

} // namespace vxi11
